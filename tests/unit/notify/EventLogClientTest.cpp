#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "StandinFixtureWin.h"
#include "StandinIds.h"
#include "notify/EventLogClient.h"
#include "notify/ManagerLibraryWin.h"

using namespace zkexhand;

namespace {

using Lines = std::vector<std::string>;

// The client goes through the process-wide manager library, pointed here at a stand-in.
class EventLogClientTest : public StandinTest {
  protected:
    void SetUp() override {
        StandinTest::SetUp();
        original_ = ProcessManagerLibrary().Directory();
        ProcessManagerLibrary().UseDirectory(Variant("full").c_str());
    }
    void TearDown() override {
        ProcessManagerLibrary().Unload();
        ProcessManagerLibrary().UseDirectory(original_.c_str());
        StandinTest::TearDown();
    }
    // The calls after the load and the creation of the event-log object.
    Lines CallsAfterCreation() const {
        const Lines expectedHead = {
            "DllGetEventHandle",
            std::string("DllCreateObject ") + kManagerClassText + " " + kManagerInterfaceText,
            std::string("Manager#1.CreateObjectInstance ") + kEventLogClassText + " 00000000 7 " +
                kEventLogInterfaceText,
            "Manager#1.Release"};
        const Lines record = Record();
        // The attach line and the four creation lines make 5; with fewer, the iterators below
        // would run past the end, so a marker that matches no expectation is returned.
        if (record.size() < 1 + expectedHead.size()) return {"(record too short)"};
        EXPECT_EQ(Lines(record.begin() + 1, record.begin() + 1 + static_cast<long>(expectedHead.size())),
                  expectedHead);
        return Lines(record.begin() + 1 + static_cast<long>(expectedHead.size()), record.end());
    }

  private:
    std::string original_;
};

}  // namespace

TEST_F(EventLogClientTest, IdentifiesByNameElseByNonZeroNumber) {
    struct Case {
        const char* name;
        int32_t number;
        Lines identify;
    };
    // An empty name still counts as a name; the number decides only when the name is null.
    const Case cases[] = {
        {"Quorvel", 0, {R"(EventLog#1.IdentifyByName "Quorvel")"}},
        {"Quorvel", 42, {R"(EventLog#1.IdentifyByName "Quorvel")"}},
        {"", 42, {R"(EventLog#1.IdentifyByName "")"}},
        {nullptr, 42, {"EventLog#1.IdentifyByNumber 42"}},
        {nullptr, -1, {"EventLog#1.IdentifyByNumber -1"}},
        {nullptr, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name != nullptr ? c.name : "(null)") + " " + std::to_string(c.number));
        // Every case needs its own attach and creation lines at the front of the record, hence
        // this deletion and the Unload at the end of the loop, which makes the next client load
        // again.
        DeleteFileA(RecordPath().c_str());
        {
            EventLogClient client(c.name, c.number);
            client.Report("Exception", "text", 0);
        }
        Lines expected = c.identify;
        expected.push_back(R"(EventLog#1.LogEvent 1 "Exception" "text" 0 0 0)");
        expected.push_back("EventLog#1.Release");
        EXPECT_EQ(CallsAfterCreation(), expected);
        ProcessManagerLibrary().Unload();
    }
}

TEST_F(EventLogClientTest, MapsEventTypesToEventLogEntryTypes) {
    struct Case {
        int32_t type;
        int32_t logged;
    };
    // Types 0 to 4 are translated, 3 becoming 0; the values outside that range, such as -1 and 5,
    // are logged as they came.
    const Case cases[] = {{0, 1}, {1, 2}, {2, 4}, {3, 0}, {4, 4}, {-1, -1}, {5, 5}, {0x7FFFFFFF, 0x7FFFFFFF}};
    // Null and 0 identify nothing, so the record holds LogEvent lines alone while the client
    // lives.
    EventLogClient client(nullptr, 0);
    Lines expected;
    for (const Case& c : cases) {
        client.Report("Caption", "a \"quoted\"\r\ntext", c.type);
        expected.push_back("EventLog#1.LogEvent " + std::to_string(c.logged) +
                           R"( "Caption" "a %22quoted%22%0D%0Atext" 0 0 0)");
    }
    EXPECT_EQ(CallsAfterCreation(), expected);
}

TEST_F(EventLogClientTest, ReleasesItsObjectOnce) {
    {
        EventLogClient client("Quorvel", 0);
        client.Release();
        client.Release();
        // Neither the second Release, this late Report nor the destructor may add a line.
        client.Report("Exception", "after release", 0);
    }
    EXPECT_EQ(CallsAfterCreation(), (Lines{R"(EventLog#1.IdentifyByName "Quorvel")", "EventLog#1.Release"}));
}

TEST_F(EventLogClientTest, DoesNothingWithoutAManagerLibrary) {
    ProcessManagerLibrary().UseDirectory(Folder("empty").c_str());
    {
        EventLogClient client("Quorvel", 0);
        client.Report("Exception", "text", 0);
        client.Release();
    }
    EXPECT_EQ(LoadedStandin(), "");
    EXPECT_TRUE(Record().empty());
}

TEST_F(EventLogClientTest, DoesNothingWhenTheObjectCannotBeMade) {
    Settings("CreateObjectInstance=80040154");
    {
        EventLogClient client("Quorvel", 0);
        client.Report("Exception", "text", 0);
    }
    const Lines calls = Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "EventLog#1.LogEvent"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "EventLog#1.IdentifyByName"), 0);
    // The manager object is released even though the creation through it failed.
    EXPECT_EQ(calls.back(), "Manager#1.Release");
}
