// Test helpers: temporary folders, files and free loopback ports.
#pragma once

#include <string>

// A fresh folder under /tmp, removed with everything in it on destruction.
class TTempDir {
  public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    // With a trailing '/'.
    const std::string& Path() const { return FPath; }
    std::string File(const std::string& Name) const { return FPath + Name; }

  private:
    std::string FPath;
};

std::string ReadFileText(const std::string& Path);
void WriteFileText(const std::string& Path, const std::string& Text);

// A TCP port on 127.0.0.1 that nothing listens on right now (Count consecutive
// free ports when Count > 1; the first is returned), below the system's
// ephemeral ports and reserved for this test program until it ends, so no
// other test program gets it. Servers of the program itself that can bind
// port 0 and report the port they got should do that instead.
int FreeLoopbackPort(int Count = 1);
