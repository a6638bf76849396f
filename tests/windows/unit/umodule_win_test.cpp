// Modules loaded at run time: a system library and its functions; a missing
// module says why.
#include "platform/umodule.h"

#include <gtest/gtest.h>

TEST(WindowsModule, LoadsALibraryAndFindsItsFunctions) {
    std::string Err;
    void* M = OpenModule("C:\\windows\\system32\\kernel32.dll", Err);
    ASSERT_NE(M, nullptr) << Err;
    using TTick = unsigned long long(__stdcall*)();
    auto Tick = reinterpret_cast<TTick>(ModuleSymbol(M, "GetTickCount64"));
    ASSERT_NE(Tick, nullptr);
    EXPECT_GT(Tick(), 0u);
    EXPECT_EQ(ModuleSymbol(M, "NoSuchFunction"), nullptr);
    EXPECT_EQ(ModuleSymbol(nullptr, "GetTickCount64"), nullptr);
    EXPECT_EQ(OpenModule("C:\\no\\such\\module.dll", Err), nullptr);
    EXPECT_FALSE(Err.empty());
}
