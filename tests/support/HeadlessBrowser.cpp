/*
 * Runs Chromium as a child process and speaks the DevTools protocol to it over two pipes, each
 * message a JSON text ended by a NUL byte. call is the one round trip every other method uses: it
 * writes a message with a fresh id, then reads until the reply carrying that id arrives. open must
 * come before the in-page methods, because it creates the tab and stores the session id they send.
 * The destructor asks the browser to close, then kills its whole process group if it has not
 * exited within five seconds.
 */
#include "support/HeadlessBrowser.hpp"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/JSONFile.hpp"
#include "support/WaitUntil.hpp"

namespace pellux::test {

bool HeadlessBrowser::available() { return ::access(program, X_OK) == 0; }

HeadlessBrowser::HeadlessBrowser() {
    std::signal(SIGPIPE, SIG_IGN); // a browser that died is reported, not fatal
    int commands[2], events[2];
    // O_CLOEXEC keeps these ends out of the browser. The child's copies made by dup2 onto 3 and 4
    // lose that flag, so only those survive exec.
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(events, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string profile = "--user-data-dir=" + profile_.path().string();
    std::vector<std::string> args = {program,
                                     "--headless",
                                     "--no-sandbox", // tests run as root in containers
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--disable-dev-shm-usage",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--hide-scrollbars",
                                     profile,
                                     "--remote-debugging-pipe",
                                     "about:blank"};
    std::vector<char*> argv;
    // argv points into the strings held by args, which stay alive until execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Taken before fork so the child can tell if the parent died before PR_SET_PDEATHSIG took
    // effect.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::setpgid(0, 0); // its helper processes go with it
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent already gone would never trigger the death signal, so the child quits instead
        // of running orphaned.
        if (::getppid() != parent) ::_exit(127);
        // The signal mask survives exec, so it is emptied before the browser starts.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Out of the way first: the pipes may already sit on 3 or 4.
        const int in = ::fcntl(commands[0], F_DUPFD, 10);
        const int out = ::fcntl(events[1], F_DUPFD, 10);
        ::dup2(in, 3);
        ::dup2(out, 4);
        ::close(in);
        ::close(out);
        // The browser's standard streams go to /dev/null so its output does not mix with the
        // test's.
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
        ::execv(program, argv.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(commands[0]);
    ::close(events[1]);
    // The parent keeps the command write end and the event read end. Both sides call setpgid, so
    // the group exists whichever runs first, and the destructor can kill -pid_.
    toBrowser_ = commands[1];
    fromBrowser_ = events[0];
}

HeadlessBrowser::~HeadlessBrowser() {
    try {
        // Browser.close is sent without waiting for a reply. The try block keeps a throw out of
        // the destructor.
        const std::string close = JSONFile::line(Json{{"id", 0}, {"method", "Browser.close"}}) + '\0';
        (void)!::write(toBrowser_, close.data(), close.size());
    } catch (...) {
    }
    ::close(toBrowser_);
    int status = 0;
    // Polls without blocking for up to 5 seconds. If the browser still runs, SIGKILL goes to its
    // whole process group and a blocking waitpid reaps it.
    if (!waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5)) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    ::close(fromBrowser_);
}

Json HeadlessBrowser::call(const std::string& method, const Json& params, bool inPage) {
    // Ids rise from 1 for each object, so a reply matches exactly one call.
    const int id = nextID_++;
    Json message = {{"id", id}, {"method", method}, {"params", params}};
    if (inPage) message["sessionId"] = session_;
    const std::string bytes = JSONFile::line(message) + '\0';
    if (::write(toBrowser_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("the browser is gone");
    for (;;) {
        // Messages buffered by an earlier read are checked first. Each is cut at its NUL and
        // dropped from received_ whether it matches or not.
        for (std::size_t end; (end = received_.find('\0')) != std::string::npos;) {
            const auto reply = JSONFile::parse(std::string_view(received_).substr(0, end));
            received_.erase(0, end + 1);
            if (!reply || reply->value("id", -1) != id) continue; // events and other answers
            if (reply->contains("error")) throw std::runtime_error(method + ": " + (*reply)["error"].dump());
            return (*reply)["result"];
        }
        pollfd pfd{fromBrowser_, POLLIN, 0};
        // Each wait for more bytes is bounded at 15 seconds. Silence that long, or a closed pipe,
        // throws with the method name.
        if (::poll(&pfd, 1, 15000) <= 0) throw std::runtime_error(method + ": no answer from the browser");
        char buffer[65536];
        const ssize_t n = ::read(fromBrowser_, buffer, sizeof buffer);
        if (n <= 0) throw std::runtime_error(method + ": the browser is gone");
        received_.append(buffer, static_cast<std::size_t>(n));
    }
}

void HeadlessBrowser::open(const std::string& url, int width, int height) {
    const Json target = call("Target.createTarget", {{"url", "about:blank"}}, false);
    // With flatten, the session id travels as a top-level field of each in-page message, which is
    // how call adds it.
    session_ = call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false)["sessionId"];
    call("Emulation.setDeviceMetricsOverride",
         {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}, true);
    // open returns without waiting for the page's scripts; waitFor is how a test waits for
    // content.
    call("Page.navigate", {{"url", url}}, true);
}

Json HeadlessBrowser::evaluate(const std::string& expression) {
    // returnByValue asks for the value itself as JSON. A script that throws becomes a
    // runtime_error, and a missing value comes back as null.
    const Json result = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, true);
    if (result.contains("exceptionDetails")) throw std::runtime_error("script failed: " + result["exceptionDetails"].dump());
    return result["result"].value("value", Json());
}

bool HeadlessBrowser::waitFor(const std::string& expression, double seconds) {
    return waitUntil(
        [&] {
            try {
                // Wrapping the expression in Boolean() makes any truthy result, such as a
                // non-empty string or a count of 3, compare equal to true.
                return evaluate("Boolean(" + expression + ")") == true;
            } catch (const std::runtime_error&) {
                return false; // a page still loading has no context to run in yet
            }
        },
        seconds);
}

std::string HeadlessBrowser::text() {
    const Json value = evaluate("document.body ? document.body.innerText : ''");
    // Gives empty text when there is no body or the value is not a string.
    return value.is_string() ? value.get<std::string>() : "";
}

Bytes HeadlessBrowser::screenshot() {
    const Json result = call("Page.captureScreenshot", {{"format", "png"}}, true);
    // The PNG arrives as base64 text in "data" and is decoded to raw bytes.
    return WireCrypto::fromBase64(result.value("data", ""));
}

// A reply without "cookies" gives an empty array.
Json HeadlessBrowser::cookies() { return call("Network.getCookies", Json::object(), true).value("cookies", Json::array()); }

} // namespace pellux::test
