// tools/ldapdemo as a user runs it: its usage text, its words for URLs it
// cannot use, and what it shows of a server's answer.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "mock_server.h"

namespace {

using namespace testsupport;

// Keeps the two streams apart, so that a test can tell which one a text went to. The status also
// stays -1 if the pipes or the fork fail, or if a signal ends the program.
struct DemoRun {
    int status = -1;  // exit status, or -1 when it did not exit by itself
    std::string out;
    std::string err;
};

// Runs ldapdemo with args; killed if it is still running after limit.
DemoRun run_demo(const std::vector<std::string> &args,
             std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    DemoRun r;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe";
        return r;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Descriptors 1 and 2 now refer to the pipes, so the four originals are closed before the
        // exec; ldapdemo would otherwise inherit them.
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        close(out[1]);
        close(err[1]);
        // The first element is the program's own name and the null pointer ends the list, as execv
        // requires. The casts are there because execv takes pointers to non-const char.
        std::vector<char *> argv{const_cast<char *>(LDAPDEMO)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(LDAPDEMO, argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process, and 127 differs from every status the tests expect.
        _exit(127);
    }
    // The parent must drop its copies of the write ends, or the reads below would not see end of
    // file when the child exits and each run would last until the limit.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork";
        close(out[0]);
        close(err[0]);
        return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Both pipes are watched together: reading one to its end first could leave the child blocked
    // on the other once that pipe is full.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *into[2] = {&r.out, &r.err};
    int open_pipes = 2;
    bool killed = false;
    while (open_pipes > 0) {
        // Recomputed on each pass, so the limit covers the whole run and output that keeps
        // trickling in cannot extend it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data also sets revents; read then returns 0 and the pipe is
            // counted as closed.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the finished pipe stays in the array
                // without waking the loop again.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (const pollfd &p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
    int status = 0;
    // Reaps the child in every case, killed or not, so that no zombie is left behind.
    waitpid(pid, &status, 0);
    // The flag matters when the child exits just before the kill arrives: a run that went over the
    // limit still reports -1.
    if (!killed && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

}  // namespace

TEST(LdapDemo, HelpGoesToStandardOutputWithStatus0)
{
    const DemoRun r = run_demo({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "usage: ldapdemo [OPTIONS] URL BASE [DN PASSWORD]")) << r.out;
    EXPECT_TRUE(has(r.out, "--timeout SECONDS")) << r.out;
    EXPECT_TRUE(has(r.out, "--connect-timeout SECONDS")) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(LdapDemo, AnUnusableCommandLineGoesToStandardErrorWithStatus2)
{
    // One mistake per row: no arguments, no base, a DN without a password, an unknown option, a
    // zero time-out, one that is no number, an option missing its value, and a value given to a
    // plain switch. Status 2 sets these apart from a failed operation, for which the tests with a
    // server expect 1.
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"ldap://127.0.0.1:1/"},
        {"ldap://127.0.0.1:1/", "o=x", "cn=only-a-dn"},
        {"--bogus", "ldap://127.0.0.1:1/", "o=x"},
        {"--timeout", "0", "ldap://127.0.0.1:1/", "o=x"},
        {"--timeout=soon", "ldap://127.0.0.1:1/", "o=x"},
        {"--connect-timeout"},
        {"--help=yes"},
    };
    for (const auto &args : lines) {
        std::string shown;
        for (const std::string &a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        const DemoRun r = run_demo(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(has(r.err, "ldapdemo")) << r.err;
    }
}

TEST(LdapDemo, UrlErrorsAreToldInItsOwnWords)
{
    struct Case {
        const char *url;
        const char *why;
    };
    // The rows cover a wrong scheme, no scheme, an unclosed bracket, a colon without a port, and a
    // bad scope. In the last URL the question marks separate the base o=x, the attribute cn and
    // the scope, so bogus is read as the scope.
    const Case cases[] = {
        {"http://127.0.0.1/", "it must begin with ldap://, ldaps:// or ldapi://"},
        {"127.0.0.1", "it must begin with ldap://, ldaps:// or ldapi://"},
        {"ldap://[::1/", "the host, port or extensions are malformed"},
        {"ldap://127.0.0.1:/", "the host, port or extensions are malformed"},
        {"ldap://127.0.0.1/o=x?cn?bogus", "the scope is none of base, one and sub"},
    };
    // The URL parser's numbers are no result codes: read as such they
    // would say "Time limit exceeded" and the like.
    const char *const result_texts[] = {"Time limit exceeded", "Protocol error",
                                        "Operations error", "Compare false", "Size limit exceeded",
                                        "Referral"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        const DemoRun r = run_demo({c.url, "o=x"});
        EXPECT_EQ(r.status, 2);
        // Compared whole, so one extra line on standard error would fail the test.
        EXPECT_EQ(r.err, std::string("ldapdemo: ") + c.url + ": not a usable LDAP URL: " + c.why +
                             "\n");
        for (const char *t : result_texts) EXPECT_FALSE(has(r.err + r.out, t)) << t;
    }
}

TEST(LdapDemo, ShowsTheMatchedDnAndTheWholeServerMessage)
{
    MockServer srv;
    // The message numbers follow the demo's requests: bind 1, search 2, unbind 3. The bind
    // succeeds, so the failure shown comes from the search alone.
    srv.expect(ber::simple_bind(1, "", ""))
        .send(ber::result(1, 0x61, 0))
        .expect_any()  // the search of the root entry
        .send(ber::result(2, 0x65, 32, "dc=example,dc=com",
                          "first line of the reason\r\nsecond line\n\nthird line"))
        .expect_unbind(3)
        .expect_close();
    ASSERT_TRUE(srv.start());
    const DemoRun r = run_demo({"--timeout", "5", "--connect-timeout", "5", srv.url(), "o=x"});
    EXPECT_EQ(srv.finish(), "");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "time-outs 5s to connect, 5s per operation")) << r.out;
    // The message goes out with a CRLF, a bare newline and a blank line in it. The demo is
    // expected to drop the carriage return and the blank line, and to indent the later lines under
    // the first.
    EXPECT_TRUE(has(r.out, "anonymous bind                      0  Success\n"
                           "root entry (0 entries)             32  No such object\n"
                           "    matched DN: dc=example,dc=com\n"
                           "    server:     first line of the reason\n"
                           "                second line\n"
                           "                third line\n"))
        << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(LdapDemo, AnAnswerWithoutMatchedDnOrTextShowsNeither)
{
    MockServer srv;
    // A refused bind ends the run: the next message, number 2, is already the unbind, with no
    // search in between.
    srv.expect(ber::simple_bind(1, "", ""))
        .send(ber::result(1, 0x61, 53))
        .expect_unbind(2)
        .expect_close();
    ASSERT_TRUE(srv.start());
    const DemoRun r = run_demo({srv.url(), "o=x"});
    EXPECT_EQ(srv.finish(), "");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "anonymous bind                     53  DSA is unwilling to perform\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "matched DN:")) << r.out;
    EXPECT_FALSE(has(r.out, "server:")) << r.out;
}

TEST(LdapDemo, AServerThatNeverAnswersEndsTheRunAtTheTimeLimit)
{
    // The bind is read and never answered; the demo gives up after its
    // --timeout, abandons the bind and unbinds.
    MockServer srv;
    // The abandon is itself message 2 and names message 1, the bind, as its target, so the unbind
    // becomes 3.
    srv.expect(ber::simple_bind(1, "", ""))
        .expect(ber::abandon_request(2, 1))
        .expect_unbind(3)
        .expect_close();
    ASSERT_TRUE(srv.start());
    const auto start = std::chrono::steady_clock::now();
    // The outer limit of 15 s lies far above the demo's own 1 s. If the demo failed to stop by
    // itself, run_demo would kill it and the status would be -1, not 1.
    const DemoRun r = run_demo({"--timeout", "1", srv.url(), "o=x"}, std::chrono::seconds(15));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(srv.finish(), "");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "anonymous bind                     85  Timed out\n")) << r.out;
    // Measured against the limit of 1 s: not before it, and well before
    // anything that would look like a hang.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 4.0);
}

// --starttls asks first; a server that refuses ends the run there, before
// any bind is sent in the clear.
TEST(LdapDemo, StartTlsRefusedStopsBeforeAnyBind)
{
    MockServer srv;
    srv.expect(ber::message(1, ber::seq({ber::octets("1.3.6.1.4.1.1466.20037", 0x80)}, 0x77)))
        .send(ber::result(1, 0x78, 52, "", "no TLS here"))
        .expect_unbind(2)
        .expect_close();
    ASSERT_TRUE(srv.start());
    // A DN and password are given, so a bind would be due if the run went on after the refusal.
    const DemoRun r = run_demo({"--starttls", "--timeout", "5", srv.url(), "o=x", "cn=u", "pw"});
    EXPECT_EQ(srv.finish(), "");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "StartTLS                           52  DSA is unavailable")) << r.out;
    // The search is for a plain substring, so a line that mentions "unbind" would fail here too.
    EXPECT_FALSE(has(r.out, "bind")) << r.out;
}
