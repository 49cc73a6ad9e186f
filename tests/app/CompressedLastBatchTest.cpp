// Small compressed pages of a stack are encoded in batches on the pool and
// written a batch later; the last batches reach the file only after the
// last frame was handed over, while the stack is being finished. A page of
// those that does not fit on the disk fails the stack like any other page:
// the error names its frame, and nothing blames the file as a whole. A real
// full disk: a small file system mounted for the test (root only), which
// the converter meets as any user would, with no limit or signal
// disposition of the test's.
#include "ksfgen/KsfGenerator.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"

#include <gtest/gtest.h>


#ifdef __linux__
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

using namespace vela::test;
namespace fs = std::filesystem;

#ifdef __linux__

namespace {

// 300 pages of 6 KiB: batches of about 86 pages, the last ones written
// when the stack is finished.
constexpr uint32_t kFrames = 300;

ksfgen::Settings SmallFrames()
{
    ksfgen::Settings s;
    s.frameCount = kFrames;
    s.region = {0, 63, 1, 0, 47, 1};
    s.bitDepth = 12;
    return s;
}

// A tmpfs of `pages` memory pages on `folder` while the object lives. No
// huge pages, so that room is counted page by page.
class Volume {
public:
    Volume(const fs::path& folder, uint64_t pages) : dir(folder)
    {
        const std::string options =
            "size=" + std::to_string(pages * PageSize()) + ",mode=0755,huge=never";
        mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~Volume()
    {
        if (mounted)
            ::umount2(dir.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted; }
    static uint64_t PageSize() { return uint64_t(::sysconf(_SC_PAGESIZE)); }
    static uint64_t PagesFor(uint64_t bytes) { return (bytes + PageSize() - 1) / PageSize(); }

private:
    fs::path dir;
    bool mounted = false;
};

} // namespace

TEST(CompressedLastBatchLinuxOnly, FullDiskInTheLastBatchNamesTheFrame)
{
    TempDir scratch;
    ksfgen::KsfGenerator(SmallFrames()).WriteFile((scratch / "rec.ksf").string());
    const uint64_t inputBytes = fs::file_size(scratch / "rec.ksf");
    const std::vector<std::string> argv{ConverterPath().string(), "--mode=stack", "--tiff-compression=deflate"};
    const ProcessResult whole = RunProcess(argv, scratch.Path());
    ASSERT_EQ(whole.exitCode, 0) << whole.out << whole.err;
    const std::vector<uint64_t> starts = PageStarts(scratch / "rec.tiff");
    ASSERT_EQ(starts.size(), kFrames);
    const uint64_t stackBytes = fs::file_size(scratch / "rec.tiff");

    // Room for everything up to page 295; the first page that ends past
    // the room fails. What a page ends at: the next page's start, or the
    // file's end for the last.
    const uint64_t room = Volume::PagesFor(starts[295]);
    const auto end = [&](uint32_t page) { return page + 1 < kFrames ? starts[page + 1] : stackBytes; };
    uint32_t failing = 295;
    while (failing < kFrames && end(failing) <= room * Volume::PageSize())
        ++failing;
    ASSERT_LT(failing, kFrames) << "the whole stack fits";

    TempDir dir;
    const fs::path volume = dir / "volume";
    fs::create_directory(volume);
    Volume small(volume, Volume::PagesFor(inputBytes) + room);
    if (!small.Mounted())
        GTEST_SKIP() << "cannot mount a file system here";
    fs::copy_file(scratch / "rec.ksf", volume / "rec.ksf");
    const ProcessResult r = RunProcess(argv, volume);
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    const std::string named = "[E] Cannot write frame for stack index " + std::to_string(failing) +
                              ", frame number " + std::to_string(failing + 1) + ", skipping whole file\n";
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Cannot write file"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("[I] Removed output file './rec.tiff'"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(volume / "rec.tiff"));
}

#endif
