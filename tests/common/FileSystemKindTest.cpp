// The file system kinds the choice of how plain pixels are copied rests on
// (KsfFileLoad::PixelCopyFor): what platform::FileSystemOf says of a file is
// what the system's table of mounts says of the file system holding it.
#include "platform/Platform.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace vela;
using namespace vela::test;
namespace fs = std::filesystem;

#ifdef __linux__
namespace {

// The type /proc/self/mounts gives the file system mounted deepest above
// `path` (the last such mount line wins: it hides those before it).
std::string MountTypeOf(const fs::path& path)
{
    const std::string where = fs::canonical(path).string();
    std::ifstream mounts("/proc/self/mounts");
    std::string line, type;
    size_t deepest = 0;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, point, kind;
        fields >> device >> point >> kind;
        const bool above = point == "/" || where == point || where.rfind(point + "/", 0) == 0;
        if (above && point.size() >= deepest) {
            deepest = point.size();
            type = kind;
        }
    }
    return type;
}

platform::FileSystemKind KindOfMountType(const std::string& type)
{
    if (type == "ext2" || type == "ext3" || type == "ext4")
        return platform::FileSystemKind::Ext4;
    if (type == "xfs")
        return platform::FileSystemKind::Xfs;
    if (type == "tmpfs")
        return platform::FileSystemKind::Tmpfs;
    return platform::FileSystemKind::Other;
}

} // namespace

// The system's temporary folder, /dev/shm and the working folder, whatever
// they are on this machine.
TEST(FileSystemKindLinuxOnly, IsTheKindTheMountTableGives)
{
    TempDir dir;
    std::vector<fs::path> folders = {dir.Path(), fs::current_path()};
    if (fs::is_directory("/dev/shm"))
        folders.push_back("/dev/shm");
    for (const fs::path& folder : folders) {
        const std::string type = MountTypeOf(folder);
        SCOPED_TRACE(folder.string() + " on " + type);
        const fs::path file = folder / ("ksf2tiff-kind-" + std::to_string(getpid()));
        std::ofstream(file) << "x";
        const int fd = ::open(file.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(platform::FileSystemOf(fd), KindOfMountType(type));
        ::close(fd);
        fs::remove(file);
    }
}
#endif
