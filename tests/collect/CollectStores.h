#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "PostgresCluster.h"

// The backends every store test runs against, and a fresh, empty database of one. The
// PostgreSQL cluster is started for the first test that asks and stopped when the program ends.

inline std::vector<std::string> StoreBackends() {
    return {"sqlite", "postgresql"};
}

class PostgresEnvironment : public testing::Environment {
  public:
    static PostgresCluster& Cluster() {
        static PostgresCluster cluster;
        return cluster;
    }
    void TearDown() override { Cluster().Stop(); }
};

inline PostgresCluster* StartedCluster(std::string* error) {
    static bool tried = false;
    static std::string startError;
    PostgresCluster& cluster = PostgresEnvironment::Cluster();
    if (!tried) {
        tried = true;
        testing::AddGlobalTestEnvironment(new PostgresEnvironment);
        cluster.Start(std::filesystem::path(ZKE_COLLECT_SCRATCH) / "pg", &startError);
    }
    *error = startError;
    return cluster.running() ? &cluster : nullptr;
}

// A database URL no test used before; empty with *error when the backend cannot give one.
inline std::string FreshStore(const std::string& backend, std::string name, std::string* error) {
    for (char& c : name) {
        if (c == '/' || c == '-') c = '_';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::filesystem::path dir = std::filesystem::path(ZKE_COLLECT_SCRATCH) / "stores";
    std::filesystem::create_directories(dir);
    if (backend == "sqlite") {
        const std::filesystem::path file = dir / (name + ".db");
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
        return "sqlite:" + file.string();
    }
    if (backend == "postgresql") {
        PostgresCluster* cluster = StartedCluster(error);
        if (cluster == nullptr || !cluster->CreateDatabase(name, error)) return std::string();
        return cluster->Uri(name);
    }
    *error = "no backend " + backend;
    return std::string();
}
