/*
 * Runs a real server process and checks over HTTP what its symbol store accepts, refuses and
 * leaves on disk. The fixture gives each test a scratch directory, builds small PE images there
 * and files them in a separate local store, whose output supplies the path to upload to. The first
 * test sends a table of uploads to one running server, then compares the server's directory with
 * the single path that may remain. Raw connections follow for requests that announce more body
 * than they send, and a poll waits for regrouping to end. The second test starts a server with no
 * symbol directory and expects 404.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "CollectProcess.h"
#include "RawConnection.h"
#include "image/TestImage.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The whole Authorization header value. The token file written in SetUp holds only the part after
// "Bearer ", plus a newline, so the 201 cases also show that the line end does not count as part
// of the token. Change both together.
constexpr char kToken[] = "Bearer s3cret-token-0123";

class SymbolUpload : public testing::Test {
  protected:
    // Runs before each test body, so dir_ is set before Path is first used. The stream is a
    // temporary, closed at the end of the statement, so the token is on disk before a server
    // starts.
    void SetUp() override {
        dir_ = TestScratch();
        std::ofstream(Path("token")) << "s3cret-token-0123\n";
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // A PE file without a build id, as a stripped build ships: zke store add files it under
    // its code id. Returns where store add filed it ("Tool.exe/KEY/Tool.exe").
    std::string WritePe(const std::string& name, uint32_t timeStamp) const {
        TestImage image;
        // The PE signature takes 4 bytes, Machine and NumberOfSections 2 each, so offset 8 from
        // the NT headers is TimeDateStamp. The code id starts with this stamp: images written with
        // 0x5F000001 and 0x5F000002 get different keys though their section is the same.
        image.Put32(TestImage::kNtOffset + 8, timeStamp);
        image.AddSection(0x1000, 0x400, std::vector<uint8_t>(0x200, 0xCC));
        std::ofstream(Path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(image.Data()), image.Size());
        // The image is filed in desk-store, not in the server's symbols directory, so StoreFiles
        // sees only what came through an upload.
        const ZkeRun run =
            RunZkeProgram({"store", "add", Path(name), "--store", Path("desk-store")}, dir_.string());
        EXPECT_EQ(run.status, 0) << run.err;
        // The first output line is the path, without its newline. With no newline, find gives npos
        // and the whole output is returned.
        return run.out.substr(0, run.out.find('\n'));
    }

    // The files under the server's store, by their paths in it.
    std::vector<std::string> StoreFiles() const {
        std::vector<std::string> files;
        // With the error code, a directory that does not exist gives an empty list instead of an
        // exception.
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(dir_ / "symbols", ec)) {
            if (entry.is_regular_file())
                files.push_back(fs::relative(entry.path(), dir_ / "symbols").string());
        }
        // Directory iteration has no defined order; sorting lets the result be compared with a
        // fixed list.
        std::sort(files.begin(), files.end());
        return files;
    }

    fs::path dir_;
};

// Reads bytes unchanged, for images as well as text. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST_F(SymbolUpload, KeepsOnlyFilesOfTheirOwnKeyAndNameAndRefusesTheRestClearly) {
    // An upload a stopped server left is removed when the next one starts.
    fs::create_directories(dir_ / "symbols");
    std::ofstream(Path("symbols/.upload-AbC123")) << "half a file";
    ServeProcess server({"--db", "sqlite:" + Path("collect.db"), "--symbols", Path("symbols"), "--token-file",
                         Path("token"), "--max-symbol-size", "65536"});
    ASSERT_GT(server.port(), 0) << server.err();
    const std::string tool = WritePe("Tool.exe", 0x5F000001);
    const std::string other = WritePe("Other.exe", 0x5F000002);
    // "Tool.exe/" is 9 characters long, so the key runs from index 9 to the last slash. For
    // "Tool.exe/ABC/Tool.exe" the last slash is at 12, and 12 - 9 = 3 characters are taken. The
    // next line puts the path together again to prove the split.
    const std::string key = tool.substr(9, tool.rfind('/') - 9);
    ASSERT_EQ(tool, "Tool.exe/" + key + "/Tool.exe");
    const std::string pe = ReadFile(Path("Tool.exe"));
    std::ofstream(Path("Tool.map")) << "not a map of any linker\n";
    // The rows run in order against one server and its store, so their order matters: the map is
    // first sent while no executable is kept, and again after "the file" was accepted, and the two
    // refusals differ. The last field is a part of the answer's body, not all of it.
    const struct {
        const char* what;
        std::string path;
        std::string body;
        const char* authorization;
        int status;
        std::string says;
    } cases[] = {
        {"no token", "/api/symbols/" + tool, pe, nullptr, 401, "uploading symbols needs Authorization"},
        {"a wrong token", "/api/symbols/" + tool, pe, "Bearer s3cret-tokeN", 401, "Authorization"},
        {"another file's key", "/api/symbols/Tool.exe/5F0000021400/Tool.exe", pe, kToken, 422,
         "its key is " + key + ", not 5F0000021400"},
        {"another file under its path", "/api/symbols/" + tool, ReadFile(Path("Other.exe")), kToken, 422,
         "its key is"},
        {"not a module", "/api/symbols/" + tool, "MZ but nothing more", kToken, 422,
         "not an executable, a DLL or a PDB"},
        {"a name not its folder's", "/api/symbols/Tool.exe/" + key + "/Other.exe", pe, kToken, 422,
         "a folder of its own name"},
        {"a key that is not hex", "/api/symbols/Tool.exe/zz/Tool.exe", pe, kToken, 400, "not hex digits"},
        {"..", "/api/symbols/../" + key + "/Tool.exe", pe, kToken, 400, "climbs out"},
        {"an encoded climb", "/api/symbols/..%2F..%2Ftmp/" + key + "/Tool.exe", pe, kToken, 400,
         "/api/symbols/NAME/KEY/NAME"},
        {"backslashes", "/api/symbols/..%5C..%5CTool.exe/" + key + "/Tool.exe", pe, kToken, 400,
         "path separator"},
        {"an absolute path", "/api/symbols/Tool.exe/" + key + "//etc/passwd", pe, kToken, 400,
         "/api/symbols/NAME/KEY/NAME"},
        {"a drive", "/api/symbols/C:%5CTool.exe/" + key + "/Tool.exe", pe, kToken, 400, "colon"},
        {"a map before its executable", "/api/symbols/Tool.exe/" + key + "/Tool.map",
         ReadFile(Path("Tool.map")), kToken, 422, "beside its executable"},
        {"above the bound, without a length", "/api/symbols/" + tool, std::string(70000, 'x'), kToken, 413,
         "up to 65536 bytes"},
        {"the file", "/api/symbols/" + tool, pe, kToken, 201, "Tool.exe"},
        {"the same file again", "/api/symbols/" + tool, pe, kToken, 201, "Tool.exe"},
        {"a map that is not one, after its executable", "/api/symbols/Tool.exe/" + key + "/Tool.map",
         ReadFile(Path("Tool.map")), kToken, 422, "not a linker map"},
    };
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(30, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        httplib::Headers headers;
        if (c.authorization != nullptr) headers.emplace("Authorization", c.authorization);
        // Chunked: the bound holds while the body streams, not only by its announced length.
        const std::string body = c.body;
        const httplib::Result result =
            std::string(c.what).find("without a length") == std::string::npos
                ? client.Put(c.path.c_str(), headers, c.body, "application/octet-stream")
                : client.Put(
                      c.path.c_str(), headers,
                      [body](size_t offset, httplib::DataSink& sink) {
                          // The provider is called again with the number of bytes sent so far
                          // until done() ends the body. Of the 70000 bytes, eight pieces of 8192
                          // make exactly 65536, the bound; the ninth, of 4464, goes over it.
                          if (offset < body.size())
                              sink.write(body.data() + offset, std::min<size_t>(8192, body.size() - offset));
                          else
                              sink.done();
                          return true;
                      },
                      "application/octet-stream");
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(result->status, c.status) << result->body;
        EXPECT_NE(result->body.find(c.says), std::string::npos) << result->body;
    }
    // Nothing but the one file is kept: no temporary of a refused upload stays behind.
    EXPECT_EQ(StoreFiles(), std::vector<std::string>{tool});
    // Sending the same file twice must also leave its bytes as they were.
    EXPECT_EQ(ReadFile(Path("symbols/" + tool)), pe);
    (void)other;

    // 2 GiB announced: refused before the body is read, fast, and the connection closed.
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.ok());
    const auto start = std::chrono::steady_clock::now();
    // Written by hand because the announced length and the bytes sent must differ: 2147483648
    // announced, 65536 sent. A server that waited for the rest could not answer within the two
    // seconds allowed below.
    connection.Send("PUT /api/symbols/" + tool + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + kToken +
                    "\r\nContent-Length: 2147483648\r\n\r\n" + std::string(65536, 'x'));
    std::string answer = connection.ReadFirst(20);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    answer += connection.ReadUntilClosed(15);
    EXPECT_NE(answer.find("a symbol file is taken up to 65536 bytes"), std::string::npos) << answer;
    // The text "(open)" in what was read is taken as the sign that the connection did not close.
    EXPECT_EQ(answer.find("(open)"), std::string::npos) << "the connection is closed";
    EXPECT_EQ(StoreFiles(), std::vector<std::string>{tool});
    // Other routes stay within a report's bound though the server takes symbol files of 1 GiB.
    ServeProcess large({"--db", "sqlite:" + Path("large.db"), "--symbols", Path("symbols")});
    ASSERT_GT(large.port(), 0) << large.err();
    // Neither request sends any body data: one announces 100 MiB by its length, the other a first
    // chunk of hex 10000, which is 65536 bytes. The refusal therefore has to come from the
    // announced size alone.
    for (const char* request : {"GET /healthz HTTP/1.1\r\nContent-Length: 104857600\r\n\r\n",
                                "GET /healthz HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n"}) {
        SCOPED_TRACE(request);
        RawConnection raw(large.port());
        ASSERT_TRUE(raw.ok());
        raw.Send(request);
        const std::string refused = raw.ReadFirst(20);
        EXPECT_EQ(refused.rfind("HTTP/1.1 413", 0), 0u) << refused.substr(0, 200);
    }

    // How the regrouping after the kept files stands.
    const httplib::Headers headers = {{"Authorization", kToken}};
    json status;
    // Up to 600 polls with 100 ms between them, about a minute plus the time of the requests. If
    // regrouping never ends, the loop runs out and the check after it fails.
    for (int i = 0; i < 600; ++i) {
        const httplib::Result result = client.Get("/api/symbols", headers);
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200) << result->body;
        status = json::parse(result->body);
        if (!status["regrouping"].get<bool>()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(status["regrouping"].get<bool>());
    // An idle status alone could also mean that no pass ever began; the count rules that out.
    EXPECT_GE(status["passes"].get<int>(), 1) << status;
}

// The upload is a well-formed image at its own path, sent without a token, so the 404 can come
// only from the absent store. Reading the status gets the same answer.
TEST_F(SymbolUpload, AServerWithoutAStoreSaysSo) {
    ServeProcess server({"--db", "sqlite:" + Path("collect.db")});
    ASSERT_GT(server.port(), 0) << server.err();
    const std::string tool = WritePe("Tool.exe", 0x5F000001);
    httplib::Client client("127.0.0.1", server.port());
    const httplib::Result put =
        client.Put(("/api/symbols/" + tool).c_str(), ReadFile(Path("Tool.exe")), "application/octet-stream");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 404);
    EXPECT_NE(put->body.find("keeps no symbols (zke serve --symbols DIR)"), std::string::npos) << put->body;
    const httplib::Result status = client.Get("/api/symbols");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 404);
}

}  // namespace
