#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// zke run as a child process: its exit status and what it wrote, or a zke serve that runs
// until it is stopped.

// An empty folder of the running test's own under the collector's scratch folder.
inline std::filesystem::path TestScratch() {
    std::filesystem::path dir = std::filesystem::path(ZKE_COLLECT_SCRATCH) /
                                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// A child that dies with the test (PR_SET_PDEATHSIG), so no server outlives a failed test.
// fileBytes: the child's limit on the size of a file it writes (a disk that fills).
inline pid_t SpawnZke(const std::vector<std::string>& args, int errFd, int outFd, int inFd = -1,
                      rlim_t fileBytes = RLIM_INFINITY) {
    std::vector<std::string> all = {ZKE_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    const int null = open("/dev/null", O_RDWR);
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (fileBytes != RLIM_INFINITY) {
            const rlimit limit = {fileBytes, fileBytes};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        dup2(inFd >= 0 ? inFd : null, 0);
        dup2(outFd >= 0 ? outFd : null, 1);
        dup2(errFd >= 0 ? errFd : null, 2);
        execv(ZKE_PROGRAM, argv.data());
        _exit(127);
    }
    close(null);
    return pid;
}

inline int WaitStatus(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct ZkeRun {
    int status = -1;
    std::string out, err;
};

inline std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs zke to its end with input as its standard input; its output goes through files in dir.
inline ZkeRun RunZkeProgram(const std::vector<std::string>& args, const std::string& dir,
                            const std::string& input = "") {
    const std::string outPath = dir + "/zke.out", errPath = dir + "/zke.err", inPath = dir + "/zke.in";
    std::ofstream(inPath, std::ios::binary) << input;
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open(inPath.c_str(), O_RDONLY);
    ZkeRun run;
    const pid_t pid = SpawnZke(args, err, out, in);
    close(out);
    close(err);
    close(in);
    if (pid > 0) run.status = WaitStatus(pid);
    run.out = ReadAll(outPath);
    run.err = ReadAll(errPath);
    return run;
}

// zke serve on a free loopback port (--listen 127.0.0.1:0), found in the line it writes.
class ServeProcess {
  public:
    explicit ServeProcess(const std::vector<std::string>& args, rlim_t fileBytes = RLIM_INFINITY) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return;
        std::vector<std::string> all = {"serve", "--listen", "127.0.0.1:0"};
        all.insert(all.end(), args.begin(), args.end());
        pid_ = SpawnZke(all, pipeFds[1], -1, -1, fileBytes);
        close(pipeFds[1]);
        errFd_ = pipeFds[0];
        // The sanitized build starts in well under a second; the bound is for a loaded machine.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (port_ == 0 && pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {errFd_, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            char block[512];
            const ssize_t got = read(errFd_, block, sizeof(block));
            if (got <= 0) break;
            err_.append(block, static_cast<size_t>(got));
            const size_t at = err_.find("listening on 127.0.0.1:");
            if (at != std::string::npos && err_.find(' ', at + 23) != std::string::npos)
                port_ = std::atoi(err_.c_str() + at + 23);
        }
    }
    ~ServeProcess() { Stop(); }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& err() const { return err_; }
    void Kill() { End(SIGKILL); }
    // SIGSTOP or SIGCONT: a server that runs no thread, the kernel alone answering its port.
    void Signal(int signal) {
        if (pid_ > 0) kill(pid_, signal);
    }
    // SIGTERM; the exit status.
    int Stop() { return End(SIGTERM); }

  private:
    int End(int signal) {
        if (pid_ <= 0) return status_;
        kill(pid_, signal);
        kill(pid_, SIGCONT);  // a stopped server takes its SIGTERM only once it runs
        status_ = WaitStatus(pid_);
        pid_ = -1;
        char block[512];
        ssize_t got;
        while ((got = read(errFd_, block, sizeof(block))) > 0) err_.append(block, static_cast<size_t>(got));
        close(errFd_);
        return status_;
    }
    pid_t pid_ = -1;
    int errFd_ = -1;
    int port_ = 0;
    int status_ = -1;
    std::string err_;
};
