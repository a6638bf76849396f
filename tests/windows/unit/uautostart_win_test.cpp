// Starting with the session: the "RidizIdaze" value of the current user's Run
// key (in the tests' own Wine prefix).
#include "platform/uautostart.h"

#include <gtest/gtest.h>

// The program is always quoted, and arguments are quoted only when they hold spaces or quotes or
// are empty. Embedded quotes get a backslash, and a trailing backslash is doubled so it does not
// escape the closing quote. An argument with a newline is refused.
TEST(WindowsAutostart, CommandLinesQuoteAsWindowsSplitsThem) {
    struct Case {
        std::vector<std::string> Args;
        bool Ok;
        const char* Want;
    };
    const Case Cases[] = {
        {{"C:\\Radio\\ridizidaze.exe"}, true, "\"C:\\Radio\\ridizidaze.exe\""},
        {{"C:\\Rádio FM\\ridizidaze.exe", "--minimized"},
         true,
         "\"C:\\Rádio FM\\ridizidaze.exe\" --minimized"},
        {{"C:\\r.exe", "--data-dir", "D:\\Dados da radio\\"},
         true,
         "\"C:\\r.exe\" --data-dir \"D:\\Dados da radio\\\\\""},
        {{"C:\\r.exe", "--port", "18800"}, true, "\"C:\\r.exe\" --port 18800"},
        {{"C:\\r.exe", "a\"b"}, true, "\"C:\\r.exe\" \"a\\\"b\""},
        {{"C:\\r.exe", ""}, true, "\"C:\\r.exe\" \"\""},
        {{"C:\\r.exe", "x\ny"}, false, ""},
    };
    for (const Case& C : Cases) {
        std::string Exec;
        EXPECT_EQ(AutostartExecLine(C.Args, Exec), C.Ok) << C.Want;
        if (C.Ok) {
            EXPECT_EQ(Exec, C.Want);
        }
    }
}

// Starts by removing any entry, then writes, reads back and replaces the entry. Removing it twice
// shows the second removal returns false with an empty error.
TEST(WindowsAutostart, WrittenReadBackAndRemovedOnce) {
    std::string Err, Exec;
    RemoveAutostartEntry(Err);
    EXPECT_FALSE(ReadAutostartExec(Exec));
    const std::string Cmd = "\"C:\\Rádio\\ridizidaze.exe\" --minimized";
    ASSERT_TRUE(WriteAutostartEntry(Cmd, Err)) << Err;
    ASSERT_TRUE(ReadAutostartExec(Exec));
    EXPECT_EQ(Exec, Cmd);
    ASSERT_TRUE(WriteAutostartEntry("\"C:\\x.exe\"", Err)) << Err; // replaced
    ASSERT_TRUE(ReadAutostartExec(Exec));
    EXPECT_EQ(Exec, "\"C:\\x.exe\"");
    EXPECT_TRUE(RemoveAutostartEntry(Err)) << Err;
    EXPECT_FALSE(RemoveAutostartEntry(Err)); // already absent: no error
    EXPECT_EQ(Err, "");
    EXPECT_FALSE(ReadAutostartExec(Exec));
    // The entry is the RidizIdaze value under the current user's Run key.
    EXPECT_EQ(AutostartEntryPath(),
              "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\RidizIdaze");
}
