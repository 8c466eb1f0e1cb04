/*
 * Delivers the store's queued alerts to webhooks as JSON posts, and feeds spikes into that same
 * queue. Option text is first checked and taken apart into settings, which the threads then read
 * without a lock because nothing changes them after construction. Each webhook's thread registers
 * its key, claims one event under a lease, posts it and records the outcome; a failure only moves
 * the event's due time, so retries live in the database and not in memory. The threads pause in a
 * wait that the destructor interrupts, and it joins them before the shared members go.
 */
#include "serve/AlertSender.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <utility>

#include "triage/JsonText.h"
#include "triage/Sha256.h"

namespace zkexhand {

namespace {

constexpr int64_t kMaxRetrySeconds = 3600;
// kPoll bounds how long an idle webhook thread takes to notice a new event, at the price of one
// claim a second.
constexpr std::chrono::seconds kPoll{1}, kSpikeEvery{60};
// A bucket needs this many reports in an hour to spike: from 0 to 2 is noise.
constexpr int64_t kSpikeMinimum = 10;

// url without the user and password of its authority.
std::string Redacted(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const size_t at = url.rfind('@', end - 1);
    // For an empty authority end - 1 lies before start, or wraps around when both are 0; the last
    // test covers that.
    if (at == std::string::npos || at < start || end == start) return url;
    return url.substr(0, start) + url.substr(at + 1);
}

// %XX taken back; false on a broken escape.
bool Unescaped(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        // Both digits are checked before std::stoi, which would throw on other letters and accept
        // a sign or a space. "%40" gives '@'; "%4" at the end is refused.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return false;
        *out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return true;
}

bool ValidPort(const std::string& port) {
    // Five digits at most keep std::stoi from overflowing; 99999 gets through here and fails the
    // range below.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int value = std::stoi(port);
    return value > 0 && value <= 65535;
}

// host[:port] or [v6][:port], the characters a host name or address has.
bool ValidHostPort(const std::string& hostPort) {
    std::string host = hostPort, port;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        // close == 1 is "[]", an address with nothing in it.
        if (close == std::string::npos || close == 1) return false;
        port = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!port.empty() && (port.front() != ':' || !ValidPort(port.substr(1)))) return false;
        return host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
    }
    // The first colon is taken, so an IPv6 address without brackets is refused: "::1" leaves ":1",
    // which is no port.
    const size_t colon = host.find(':');
    if (colon != std::string::npos) {
        if (!ValidPort(host.substr(colon + 1))) return false;
        host.resize(colon);
    }
    return !host.empty() &&
           host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
               std::string::npos;
}

}  // namespace

// The checks run in an order that later steps lean on, and hook is filled along the way: after
// false it may already hold a user or password, so use it only after true.
bool ParseWebhook(const std::string& url, Webhook* hook, std::string* error) {
    *hook = Webhook{};
    const auto refuse = [&](const char* why) {
        *error = Redacted(url) + ": " + why;
        return false;
    };
    // The path goes into the request as written, where a line break would end the request line
    // early. The cast keeps bytes above 0x7F from comparing as negative.
    for (const char c : url) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F)
            return refuse("a URL has no spaces or control bytes");
    }
    const size_t scheme = url.find("://");
    std::string name = scheme == std::string::npos ? "" : url.substr(0, scheme);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // A URL without "://" has an empty name and is refused here, before scheme + 3 is computed
    // from npos.
    if (name != "http" && name != "https") return refuse("not an http:// or https:// URL");
    const size_t start = scheme + 3;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string authority = url.substr(start, end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        // Split first and unescape after, so an escaped ':' stays part of the user. The first
        // colon divides: "a:b:c" is user "a" with password "b:c".
        const std::string userInfo = authority.substr(0, at);
        const size_t colon = userInfo.find(':');
        if (!Unescaped(userInfo.substr(0, colon), &hook->user) ||
            (colon != std::string::npos && !Unescaped(userInfo.substr(colon + 1), &hook->password)))
            return refuse("its user or password has a broken %-escape");
        authority = authority.substr(at + 1);
    }
    if (!ValidHostPort(authority)) return refuse("no host (and port) a connection can be made to");
    hook->https = name == "https";
    // In an IPv6 authority the last colon starts a port only right after the bracket: "[::1]:8080"
    // has one, "[::1]" has none. ValidHostPort has passed, so the text is not empty and the port
    // converts.
    const size_t portAt = authority.rfind(':');
    const bool hasPort = portAt != std::string::npos && authority.back() != ']' &&
                         (authority.front() != '[' || authority[portAt - 1] == ']');
    hook->host = hasPort ? authority.substr(0, portAt) : authority;
    if (hook->host.front() == '[') hook->host = hook->host.substr(1, hook->host.size() - 2);
    hook->port = hasPort ? std::stoi(authority.substr(portAt + 1)) : hook->https ? 443 : 80;
    hook->url = url;
    hook->key = Sha256Hex(url);
    hook->origin = name + "://" + authority;
    std::string path = url.substr(end);
    // A fragment is not sent to a server. "?k=1" becomes "/?k=1", since a request's path has to
    // start with '/'.
    path = path.substr(0, path.find('#'));
    hook->path = path.empty() ? "/" : path.front() == '?' ? "/" + path : path;
    return true;
}

bool ReadAlertSettings(const ParsedArgs& args, AlertSettings* s, std::string* error) {
    for (const std::string& url : args.Values("--webhook")) {
        Webhook hook;
        if (!ParseWebhook(url, &hook, error)) {
            *error = "--webhook " + *error;
            return false;
        }
        s->webhooks.push_back(std::move(hook));
    }
    if (args.Has("--public-url")) {
        Webhook dashboard;
        // Parsed only to check it; the text itself is kept. Trailing slashes go because
        // AlertPayload adds "/buckets/" with its own.
        const std::string url = args.Value("--public-url");
        if (!ParseWebhook(url, &dashboard, error) || !dashboard.user.empty() || !dashboard.password.empty()) {
            *error = "--public-url needs the dashboard's http:// or https:// address, not " + Redacted(url);
            return false;
        }
        s->publicUrl = url;
        while (!s->publicUrl.empty() && s->publicUrl.back() == '/') s->publicUrl.pop_back();
    }
    // These numbers are not read from args here: they must be in s before the call. A retry of 0
    // would stay 0 however often RetryDelay doubled it.
    const struct {
        const char* name;
        unsigned value;
    } positive[] = {{"--spike-factor", s->spikeFactor},
                    {"--webhook-retry", s->retrySeconds},
                    {"--webhook-give-up", s->giveUpSeconds},
                    {"--webhook-timeout", s->timeoutSeconds}};
    for (const auto& option : positive) {
        if (option.value == 0) {
            *error = std::string(option.name) + " needs a number above 0";
            return false;
        }
    }
    return true;
}

std::string AlertPayload(const AlertEvent& event, const BucketRow& bucket, const std::string& publicUrl) {
    Json payload = {{"kind", event.kind},
                    {"bucket", event.bucket},
                    {"title", bucket.cause.empty() ? "bucket " + event.bucket : bucket.cause},
                    {"count", bucket.count},
                    {"versions", bucket.versions},
                    {"first_local", bucket.firstLocal},
                    {"last_local", bucket.lastLocal},
                    {"link", publicUrl + "/buckets/" + event.bucket},
                    {"time", event.created}};
    // detail is the hour's report count only for a spike, as DetectSpikes stored it.
    if (event.kind == kAlertSpike) payload["hour_count"] = event.detail;
    return JsonText(payload);
}

// With retrySeconds 10 the waits are 10, 20, 40 and so on to 2560 at the ninth failure, then 3600.
// A first wait above an hour is its own cap and never grows. Stopping at the cap also keeps a
// large tries from overflowing.
int64_t RetryDelay(const AlertSettings& settings, int64_t tries) {
    const int64_t cap = std::max<int64_t>(kMaxRetrySeconds, settings.retrySeconds);
    int64_t delay = settings.retrySeconds;
    for (int64_t i = 1; i < tries && delay < cap; ++i) delay *= 2;
    return std::min(delay, cap);
}

AlertSender::AlertSender(ReportStore* store, AlertSettings settings, TextSink err)
    : store_(store), settings_(std::move(settings)), err_(std::move(err)) {
    // Threads start in the body, when the members they use are already built.
    if (settings_.webhooks.empty()) return;
    for (size_t i = 0; i < settings_.webhooks.size(); ++i) threads_.emplace_back([this, i] { SendLoop(i); });
    threads_.emplace_back([this] { SpikeLoop(); });
}

AlertSender::~AlertSender() {
    {
        // Set under the mutex, or a thread between testing stopping_ and going to sleep would miss
        // the notify and delay the join.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

bool AlertSender::Wait(std::chrono::seconds seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns the predicate's value, so a spurious wake does not end the wait, and a wait
    // of 0 seconds just asks whether to stop.
    return !wake_.wait_for(lock, seconds, [this] { return stopping_; });
}

bool AlertSender::Send(const Webhook& hook, const AlertEvent& event, std::string* failure) {
    BucketRow bucket;
    // Read at sending time, so a retried alert carries the bucket's present count and versions. A
    // bucket not found is still posted, with its id in the title.
    if (!store_->AlertBucket(event.bucket, &bucket)) {
        *failure = "the database: " + store_->LastError();
        return false;
    }
    // By host and port: the library's constructor from a URL matches it with a regular
    // expression shared by every thread, which is not safe to use from two at once.
    std::unique_ptr<httplib::ClientImpl> client;
    if (hook.https)
        client = std::make_unique<httplib::SSLClient>(hook.host, hook.port);
    else
        client = std::make_unique<httplib::ClientImpl>(hook.host, hook.port);
    const time_t bound = static_cast<time_t>(settings_.timeoutSeconds);
    client->set_connection_timeout(bound, 0);
    client->set_read_timeout(bound, 0);
    client->set_write_timeout(bound, 0);
    if (!hook.user.empty() || !hook.password.empty())
        client->set_basic_auth(hook.user.c_str(), hook.password.c_str());
    const httplib::Headers headers = {{"User-Agent", "zke-serve"}};
    const httplib::Result result = client->Post(
        hook.path.c_str(), headers, AlertPayload(event, bucket, settings_.publicUrl), "application/json");
    if (!result) {
        *failure = "no answer (" + httplib::to_string(result.error()) + ")";
        return false;
    }
    // A redirect counts as a failure too: the client does not follow one unless told to.
    if (result->status >= 200 && result->status < 300) return true;
    // The status only: a receiver's body may echo what it was sent, or hold its own secrets.
    *failure = "answered " + std::to_string(result->status);
    return false;
}

void AlertSender::SendLoop(size_t index) {
    const Webhook& hook = settings_.webhooks[index];
    const std::string name = "zke serve: webhook " + std::to_string(index + 1) + " (" + hook.origin + "): ";
    // Past a send's bound (its connect, its write and its read), with room: a server that stops
    // in a send leaves the event to be taken again once this has passed.
    const int64_t lease = 4 * int64_t{settings_.timeoutSeconds} + 60;
    // registered keeps a failed registration being tried on later passes until it succeeds once.
    bool registered = false, queueFailing = false;
    for (;;) {
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        std::vector<AlertEvent> events;
        int64_t givenUp = 0;
        // Claiming one event at a time lets the lease cover just its own send, not a wait behind
        // others. With a timeout of 10 s the lease is 100 s.
        const bool read = (registered || (registered = store_->RegisterWebhook(hook.key, now))) &&
                          store_->ClaimAlerts(hook.key, now, now - settings_.giveUpSeconds, now + lease, 1,
                                              &events, &givenUp);
        // Equal only when the state has changed, so a database that stays down is logged once and
        // not on each pass, and its return once more.
        if (read == queueFailing) {
            queueFailing = !read;
            err_(name + (read ? "the alerts' queue is read again\n"
                              : "the alerts' queue cannot be read: " + store_->LastError() + "\n"));
        }
        if (givenUp > 0)
            err_(name + std::to_string(givenUp) + " alerts given up, unsent after " +
                 std::to_string(settings_.giveUpSeconds) + " s\n");
        for (const AlertEvent& event : events) {
            std::string failure;
            const bool sent = Send(hook, event, &failure);
            // tries holds the earlier failures, so + 1 counts this one, as FinishAlert does when
            // it stores it.
            const int64_t delay = sent ? 0 : RetryDelay(settings_, event.tries + 1);
            if (!sent)
                err_(name + "the " + event.kind + " alert of bucket " + event.bucket + ": " + failure +
                     "; again in " + std::to_string(delay) + " s\n");
            // The clock is read again because the send may have taken long; the delay runs from
            // its end.
            const int64_t due = static_cast<int64_t>(std::time(nullptr)) + delay;
            // If this fails the event stays pending under its lease and is claimed again after it,
            // so a receiver can get the same alert twice.
            if (!store_->FinishAlert(hook.key, event, sent, due))
                err_(name + "the " + event.kind + " alert of bucket " + event.bucket +
                     " is not marked: " + store_->LastError() + "\n");
        }
        // A send taken: the next may be due already.
        if (!(events.empty() ? Wait(kPoll) : Wait(std::chrono::seconds(0)))) return;
    }
}

void AlertSender::SpikeLoop() {
    // Looks once at the start, then after each wait; a failed look is logged and the next one
    // tries again.
    do {
        int64_t found = 0;
        if (!store_->DetectSpikes(static_cast<int64_t>(std::time(nullptr)), settings_.spikeFactor,
                                  kSpikeMinimum, &found))
            err_("zke serve: looking for spikes: " + store_->LastError() + "\n");
    } while (Wait(kSpikeEvery));
}

}  // namespace zkexhand
