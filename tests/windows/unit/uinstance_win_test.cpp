// One running copy per data folder, through a named mutex of the session.
#include "platform/uinstance.h"
#include "platform/upaths.h"
#include "support/tempdir.h"

#include <windows.h>

#include <gtest/gtest.h>

// A folder written with '/' in place of '\', in capitals or through a detour such as "sub\.." must
// still map to the same lock, so the lock name has to come from the folder's resolved, case-folded
// form.
TEST(WindowsInstance, OneCopyPerFolderHoweverItIsWritten) {
    TTempDir A, B;
    TSingleInstance First, Second, Other;
    ASSERT_EQ(First.Acquire(A.Path()), TSingleInstance::Acquired);
    EXPECT_TRUE(First.Held());
    std::string Upper = A.Path();
    for (char& C : Upper)
        C = C == '\\' ? '/' : static_cast<char>(toupper(static_cast<unsigned char>(C)));
    EXPECT_EQ(Second.Acquire(Upper), TSingleInstance::Busy);
    EXPECT_EQ(Second.Acquire(A.Path() + "sub\\.."), TSingleInstance::Busy);
    EXPECT_FALSE(Second.Held());
    EXPECT_EQ(Other.Acquire(B.Path()), TSingleInstance::Acquired);
    // A Busy answer leaves Second free to try again, and it gets the lock once First gives it up.
    First.Release();
    EXPECT_EQ(Second.Acquire(A.Path()), TSingleInstance::Acquired);
}

TEST(WindowsInstance, TheProgramsFolderUsesTheSessionWideName) {
    const wchar_t* Name = L"Local\\RidizIdazeSingleInstance";
    {
        TSingleInstance I;
        ASSERT_EQ(I.Acquire(ExeFolder()), TSingleInstance::Acquired);
        // Opening by name works only while some handle keeps the mutex alive; leaving the block
        // destroys I, and the check below expects that to drop its handle.
        HANDLE M = OpenMutexW(SYNCHRONIZE, FALSE, Name);
        EXPECT_NE(M, nullptr);
        if (M) CloseHandle(M);
    }
    // Gone with its last handle.
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, Name), nullptr);
}
