#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/TextSink.h"
#include "serve/ReportStore.h"

namespace zkexhand {

// Where alerts go: an http or https URL, taken apart. What a log shows of it is origin (no
// user, password, path or query: a chat's incoming webhook carries its secret in the path).
struct Webhook {
    std::string url;
    std::string key;     // the queue's name of it: the SHA-256 of url, which may hold a secret
    std::string origin;  // scheme://host[:port]
    bool https = false;
    std::string host;  // a name or an address (IPv6 without its brackets)
    int port = 0;
    std::string path;  // with its query; "/" when the URL has none
    std::string user, password;
};

// False with *error when url is not http:// or https:// with a host (an optional user and
// password, port and path). The error shows the URL without its user and password.
bool ParseWebhook(const std::string& url, Webhook* hook, std::string* error);

struct AlertSettings {
    std::vector<Webhook> webhooks;
    // The dashboard's address as its users reach it, without a trailing '/'; empty: an alert's
    // link is the bucket page's path only.
    std::string publicUrl;
    unsigned spikeFactor = 10;
    unsigned retrySeconds = 10;      // the first wait after a failed send; it doubles, to an hour
    unsigned giveUpSeconds = 86400;  // an event not sent by then is given up
    unsigned timeoutSeconds = 10;    // the bound of a send's connect, and of each write and read
};

// The alert options of zke serve; false with *error naming the option.
bool ReadAlertSettings(const ParsedArgs& args, AlertSettings* settings, std::string* error);

// The alert's JSON body: the event, its bucket's title, count, versions, first and last
// report and dashboard link.
std::string AlertPayload(const AlertEvent& event, const BucketRow& bucket, const std::string& publicUrl);

// The wait after the send's tries-th failure (1: the first).
int64_t RetryDelay(const AlertSettings& settings, int64_t tries);

// One thread a webhook that sends its events from the queue, each on its own so that a
// receiver that never answers delays no other, and one that looks for spikes every minute.
// Nothing runs without a webhook. Stops (each thread after the send it is in) when destroyed.
class AlertSender {
  public:
    AlertSender(ReportStore* store, AlertSettings settings, TextSink err);
    ~AlertSender();
    AlertSender(const AlertSender&) = delete;
    AlertSender& operator=(const AlertSender&) = delete;

  private:
    void SendLoop(size_t index);
    void SpikeLoop();
    bool Send(const Webhook& hook, const AlertEvent& event, std::string* failure);
    // Waits seconds or until the sender stops; false when it stops.
    bool Wait(std::chrono::seconds seconds);

    ReportStore* store_;
    AlertSettings settings_;
    TextSink err_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zkexhand
