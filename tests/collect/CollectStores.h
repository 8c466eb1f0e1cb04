#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// The backends every store test runs against, and a fresh, empty database of one.

inline std::vector<std::string> StoreBackends() {
    return {"sqlite"};
}

// A database URL no test used before; empty with *why when the backend is not at hand.
inline std::string FreshStore(const std::string& backend, std::string name, std::string* why) {
    for (char& c : name) {
        if (c == '/') c = '-';
    }
    const std::filesystem::path dir = std::filesystem::path(ZKE_COLLECT_SCRATCH) / "stores";
    std::filesystem::create_directories(dir);
    if (backend == "sqlite") {
        const std::filesystem::path file = dir / (name + ".db");
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
        return "sqlite:" + file.string();
    }
    *why = "no backend " + backend;
    return std::string();
}
