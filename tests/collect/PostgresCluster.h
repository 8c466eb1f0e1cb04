#pragma once

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// A private PostgreSQL cluster for the tests: initdb and pg_ctl on a data folder in the build
// tree, listening only on a Unix socket in that folder (no TCP at all), stopped at the end.
// PostgreSQL refuses to run as root, which CI is: then the cluster runs as nobody, who owns
// its folder.
class PostgresCluster {
  public:
    bool Start(const std::filesystem::path& dir, std::string* error) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        data_ = dir / "data";
        socket_ = dir / "s";
        std::filesystem::create_directories(socket_);
        port_ = FreePort();
        const std::string as = geteuid() == 0 ? "runuser -u nobody -- " : "";
        if (geteuid() == 0 && std::system(("chown -R nobody:nogroup '" + dir.string() + "'").c_str()) != 0) {
            *error = "cannot give " + dir.string() + " to nobody";
            return false;
        }
        const std::string bin = ZKE_POSTGRES_BIN;
        const std::string log = (dir / "server.log").string();
        if (!Run(as + bin + "/initdb -D '" + data_.string() + "' -U zke -A trust -E UTF8 --no-sync >'" +
                 (dir / "initdb.log").string() + "' 2>&1")) {
            *error = "initdb failed: see " + (dir / "initdb.log").string();
            return false;
        }
        as_ = as;
        log_ = log;
        if (!Launch()) *error = "pg_ctl start failed: see " + log;
        return started_;
    }

    // Starts the cluster made by Start again after Stop.
    bool Launch() {
        const std::string options = "-k " + socket_.string() + " -p " + std::to_string(port_) +
                                    " -c listen_addresses= -c fsync=off -c max_connections=100";
        started_ = Run(as_ + ZKE_POSTGRES_BIN "/pg_ctl -D '" + data_.string() + "' -l '" + log_ +
                       "' -w -t 60 -o '" + options + "' start >/dev/null 2>&1");
        return started_;
    }

    void Stop() {
        if (!started_) return;
        Run(as_ + ZKE_POSTGRES_BIN "/pg_ctl -D '" + data_.string() +
            "' -m fast -w -t 60 stop >/dev/null 2>&1");
        started_ = false;
    }

    bool running() const { return started_; }

    // Sends signal to the server and every process it started (SIGSTOP: a database that hangs,
    // its sockets open); the server first on a stop, last on a continue, so that it starts no
    // process meanwhile that the signal misses. False when the server's process is not known.
    bool Signal(int signal) const {
        std::ifstream pidFile(data_ / "postmaster.pid");
        pid_t server = 0;
        if (!(pidFile >> server) || server <= 0) return false;
        std::vector<pid_t> children;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            // pid (name) state ppid: the name may hold spaces and parentheses, so read after the last ')'.
            std::istringstream rest(line.substr(line.rfind(')') + 1));
            char state = 0;
            pid_t parent = 0;
            if (rest >> state >> parent && parent == server)
                children.push_back(std::stoi(entry.path().filename()));
        }
        if (signal == SIGSTOP) kill(server, signal);
        for (const pid_t child : children) kill(child, signal);
        if (signal != SIGSTOP) kill(server, signal);
        return true;
    }

    std::string Uri(const std::string& database) const {
        return "postgresql:///" + database + "?host=" + socket_.string() + "&port=" + std::to_string(port_) +
               "&user=zke";
    }

    // A new, empty database; false with *error.
    bool CreateDatabase(const std::string& name, std::string* error) const {
        PGconn* db = PQconnectdb(Uri("postgres").c_str());
        bool ok = PQstatus(db) == CONNECTION_OK;
        for (const std::string& sql : {"DROP DATABASE IF EXISTS " + name, "CREATE DATABASE " + name}) {
            if (!ok) break;
            PGresult* result = PQexec(db, sql.c_str());
            ok = PQresultStatus(result) == PGRES_COMMAND_OK;
            PQclear(result);
        }
        if (!ok) *error = PQerrorMessage(db);
        PQfinish(db);
        return ok;
    }

  private:
    static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

    // A port no one listens on now: it names the socket file, unique on this machine.
    static int FreePort() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        int port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port = ntohs(address.sin_port);
        close(fd);
        return port;
    }

    std::filesystem::path data_, socket_;
    int port_ = 0;
    bool started_ = false;
    std::string as_, log_;
};
