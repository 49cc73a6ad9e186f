// The buffered file under libtiff: the bytes that reach the disk are the
// ones TIFFOpen would have written, few system calls are made for small
// pages, and a full disk fails the page whose bytes do not fit.
#include "platform/Platform.h"
#include "support/TestSupport.h"
#include "tiff/TiffOutputFile.h"
#include "tiff/TiffPageNumbers.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The full-disk and mapped-source tests use RLIMIT_FSIZE, mmap and file
// descriptors: POSIX only.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

using namespace vela;
using namespace vela::test;

namespace {

struct Page {
    uint32_t width;
    uint32_t height;
};

// Writes `pages` as a declared stack of `declared` pages through libtiff,
// with the tags and calls the converter's writer uses; the strip of page i
// is filled with a pattern of i, and every page gets a description of its
// own length. With `lend`, strips come from two buffers in turn, each lent
// to `output` as the converter lends its page buffers, and are drained at
// the end.
bool WritePages(TIFF* tiff, const std::vector<Page>& pages, uint16_t declared,
                TiffOutputFile* output = nullptr, bool lend = false)
{
    std::vector<uint8_t> buffers[2];
    for (size_t i = 0; i < pages.size(); ++i) {
        const Page& p = pages[i];
        std::vector<uint8_t>& strip = buffers[i % 2];
        if (lend)
            output->Settle(strip.data(), strip.size());
        strip.assign(size_t(p.width) * p.height * 2, 0);
        if (lend)
            output->Lend(strip.data(), strip.size());
        for (size_t k = 0; k < strip.size(); ++k)
            strip[k] = uint8_t(k * 7 + i * 13);
        const std::string description(100 + 37 * (i % 5), char('a' + i % 26));
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, p.width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, p.height);
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        if (declared > 1) {
            TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
            TIFFSetField(tiff, TIFFTAG_PAGENUMBER, uint16_t(i), declared);
        }
        TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
        if (TIFFWriteRawStrip(tiff, 0, strip.data(), tmsize_t(strip.size())) != tmsize_t(strip.size()))
            return false;
        if (declared > 1 && TIFFWriteDirectory(tiff) != 1)
            return false;
        if (output && !output->Reserve())
            return false;
    }
    return !lend || output->Drain();
}

bool FilesCanBeReserved(const TempDir& dir);

std::string Bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

// Small pages, pages around the window's size and pages larger than it, in
// one stack, classic and BigTIFF, as full stacks and as stacks declared
// longer and corrected after closing: the files are equal byte for byte.
TEST(TiffOutputFile, WritesWhatTiffOpenWrites)
{
    // 64 x 64 pages fill the window many times over; 1448 x 1448 pages
    // (4 MiB) go straight to the file, 1400 x 1400 ones just fit it.
    std::vector<Page> pages(700, Page{64, 64});
    pages.insert(pages.begin() + 300, {Page{1448, 1448}, Page{1400, 1400}, Page{64, 64}, Page{1448, 1449}});
    for (const char* mode : {"w", "w8"}) {
        for (const uint16_t declared : {uint16_t(pages.size()), uint16_t(pages.size() + 3), uint16_t(1)}) {
            SCOPED_TRACE(std::string(mode) + ", " + std::to_string(declared) + " pages declared");
            const std::vector<Page> written = declared == 1 ? std::vector<Page>{Page{64, 64}} : pages;
            TempDir dir;
            const auto reference = dir / "reference.tiff";
            const auto buffered = dir / "buffered.tiff";

            TIFF* tiff = TIFFOpen(reference.string().c_str(), mode);
            ASSERT_NE(tiff, nullptr);
            ASSERT_TRUE(WritePages(tiff, written, declared));
            TIFFFlush(tiff);
            TIFFClose(tiff);

            if (declared > written.size()) {
                ASSERT_TRUE(FixTiffPageNumbers(reference.string(), uint16_t(written.size())));
            }
            const std::string expected = Bytes(reference);

            // Large strips lent go in the background (where room can be
            // reserved): the same bytes.
            // Windows go in the background, or are written whole or once a
            // MiB of them is held.
            enum class Windows { Whole, Behind, Small };
            uint64_t wholeWrites = 0;
            for (const bool lend : {false, true})
            for (const Windows windowUse : {Windows::Whole, Windows::Behind, Windows::Small}) {
                const bool windows = windowUse == Windows::Behind;
                SCOPED_TRACE(lend ? "strips lent" : "strips written at once");
                SCOPED_TRACE(windowUse == Windows::Whole ? "whole windows"
                             : windows                   ? "windows in the background"
                                                         : "small windows");
                TiffOutputFile output;
                if (windows)
                    output.WriteWindowsBehind();
                if (windowUse == Windows::Small)
                    output.KeepWindowSmall();
                tiff = output.Open(buffered.string(), mode);
                ASSERT_NE(tiff, nullptr);
                ASSERT_TRUE(WritePages(tiff, written, declared, &output, lend));
                EXPECT_EQ(TIFFFlush(tiff), 1);
                TIFFClose(tiff);
                EXPECT_TRUE(output.Finish());
                if (!lend || declared == 1) {
                    EXPECT_EQ(output.WritesBehind(), 0u);
                } else if (FilesCanBeReserved(dir)) {
                    EXPECT_GE(output.WritesBehind(), 1u);
                }
                // The small pages' windows went in the background too,
                // libtiff patching links into the one in flight.
                if (windows && declared > 1 && FilesCanBeReserved(dir)) {
                    EXPECT_GE(output.WindowsBehind(), 2u);
                } else {
                    EXPECT_EQ(output.WindowsBehind(), 0u);
                }
                // 700 small pages hold about 6 MiB: a small window is written
                // out about every MiB, a whole one every 4 (where room is
                // reserved: elsewhere each page's directory is written as
                // the page ends).
                if (windowUse == Windows::Whole && !lend)
                    wholeWrites = output.SystemWrites();
                if (windowUse == Windows::Small && !lend && declared > 1 && FilesCanBeReserved(dir)) {
                    EXPECT_GE(output.SystemWrites(), wholeWrites + 3);
                }
                if (declared > written.size()) {
                    ASSERT_TRUE(FixTiffPageNumbers(buffered.string(), uint16_t(written.size())));
                }
                const std::string actual = Bytes(buffered);
                ASSERT_EQ(actual.size(), expected.size());
                EXPECT_TRUE(actual == expected)
                    << "first difference at byte "
                    << std::mismatch(actual.begin(), actual.end(), expected.begin()).first - actual.begin();
            }
        }
    }
}

// A window written in the background takes a while here; libtiff meanwhile
// patches a link into it, reads it back and writes windows after it, some
// of them at once (bytes of the page under way have no room yet). Every
// write that overlaps the window in flight waits for it: the file is still
// the one TIFFOpen writes.
TEST(TiffOutputFile, WritesAfterAWindowInFlightWaitForIt)
{
    // Pages that just fit the window among small ones: a strip sends the
    // window before to the background, and the directory after it, outside
    // the new window, makes that one go at once where the strip has no
    // room yet (it passed the room reserved ahead).
    std::vector<Page> pages;
    for (int group = 0; group < 8; ++group) {
        pages.insert(pages.end(), 30, Page{64, 64});
        pages.push_back(Page{1440, 1440});
    }
    TempDir dir;
    const auto reference = dir / "reference.tiff";
    const auto buffered = dir / "buffered.tiff";
    TIFF* tiff = TIFFOpen(reference.string().c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    ASSERT_TRUE(WritePages(tiff, pages, uint16_t(pages.size())));
    TIFFClose(tiff);

    TiffOutputFile::DelayWritesBehindForTests(20);
    TiffOutputFile output;
    output.WriteWindowsBehind();
    tiff = output.Open(buffered.string(), "w");
    ASSERT_NE(tiff, nullptr);
    const bool written = WritePages(tiff, pages, uint16_t(pages.size()), &output);
    TIFFClose(tiff);
    const bool finished = output.Finish();
    TiffOutputFile::DelayWritesBehindForTests(0);
    ASSERT_TRUE(written);
    ASSERT_TRUE(finished);
    const std::string expected = Bytes(reference);
    const std::string actual = Bytes(buffered);
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_TRUE(actual == expected) << "first difference at byte "
                                    << std::mismatch(actual.begin(), actual.end(), expected.begin()).first -
                                           actual.begin();
}

namespace {

// Whether files in `dir` can have room reserved for them. Where they cannot
// (Wine has no FileAllocationInfo), the writer writes every page out at once,
// so that a full disk still fails the page that does not fit.
bool FilesCanBeReserved(const TempDir& dir)
{
    const int fd = platform::CreateOrTruncate((dir / "probe").string());
    if (fd < 0)
        return false;
    const bool reserved = platform::Reserve(fd, 0, 4096);
    const int error = errno;
    platform::CloseFile(fd);
    platform::RemoveFile((dir / "probe").string());
    return reserved || (error != ENOSYS && error != EOPNOTSUPP);
}

} // namespace

// A stack of small pages reaches the file in a handful of writes, not a few
// per page.
TEST(TiffOutputFile, SmallPagesShareTheirWrites)
{
    TempDir dir;
    if (!FilesCanBeReserved(dir))
        GTEST_SKIP() << "no room can be reserved here: every page is written out at once";
    TiffOutputFile output;
    output.WriteWindowsBehind();
    TIFF* tiff = output.Open((dir / "s.tiff").string(), "w");
    ASSERT_NE(tiff, nullptr);
    ASSERT_TRUE(WritePages(tiff, std::vector<Page>(2000, Page{64, 64}), 2000, &output));
    TIFFClose(tiff);
    ASSERT_TRUE(output.Finish());
    // About 18 MiB, handed to the background a MiB at a time: a write for
    // each and one more where a link went into the window before.
    EXPECT_LT(output.SystemWrites(), 60u);
    EXPECT_GE(output.WindowsBehind(), 10u);
}

#ifndef _WIN32
// Under a limit on the file's size, the page whose bytes pass it fails, at
// the end of that page, not when the window is written out later; the
// pages before it succeed.
TEST(TiffOutputFilePosixOnly, FullDiskFailsThePageThatDoesNotFit)
{
    TempDir dir;
    // 20 pages of 8 KiB with their directories need some 180 KiB. Written
    // with TIFFOpen, the file's size after each page says how many pages
    // fit under the limit.
    const rlim_t limit = 90 * 1024;
    size_t fitting = 0;
    {
        TIFF* reference = TIFFOpen((dir / "r.tiff").string().c_str(), "w");
        ASSERT_NE(reference, nullptr);
        for (size_t i = 0; i < 20; ++i) {
            ASSERT_TRUE(WritePages(reference, {Page{64, 64}}, 0));
            ASSERT_EQ(TIFFWriteDirectory(reference), 1);
            if (std::filesystem::file_size(dir / "r.tiff") <= limit)
                fitting = i + 1;
        }
        TIFFClose(reference);
    }
    ASSERT_GT(fitting, 0u);
    ASSERT_LT(fitting, 20u);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    rlimit limited = previous;
    limited.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

    TiffOutputFile output;
    TIFF* tiff = output.Open((dir / "f.tiff").string(), "w");
    size_t pagesWritten = 0;
    if (tiff) {
        for (; pagesWritten < 20; ++pagesWritten)
            if (!WritePages(tiff, {Page{64, 64}}, 0, &output) || !(TIFFWriteDirectory(tiff) == 1) ||
                !output.Reserve())
                break;
        TIFFClose(tiff);
        output.Finish();
    }
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    ASSERT_NE(tiff, nullptr);
    EXPECT_EQ(pagesWritten, fitting);
    EXPECT_LE(std::filesystem::file_size(dir / "f.tiff"), limit);
}
#endif

#ifndef _WIN32
// Strips handed over from a map of another file are copied file to file by
// the kernel, written from the map, or read through the window; the bytes
// are still TIFFOpen's. The source lies on the output's file system or on
// another one (/dev/shm, where the kernel may refuse and the map is written
// instead); every way, the pages come out the same. Strips around the
// window's size: one just below, one just above (read in two parts).
TEST(TiffOutputFilePosixOnly, StripsFromAMappedFileAreCopiedExactly)
{
    const std::vector<Page> pages = {Page{1024, 1024}, Page{64, 64}, Page{1448, 1448}, Page{1024, 1024},
                                     Page{1024, 2049}};
    // The strips, back to back, as a recording would hold them.
    std::vector<std::vector<uint8_t>> strips;
    std::string all;
    for (size_t i = 0; i < pages.size(); ++i) {
        strips.emplace_back(size_t(pages[i].width) * pages[i].height * 2);
        for (size_t k = 0; k < strips[i].size(); ++k)
            strips[i][k] = uint8_t(k * 5 + i * 11 + k / 4099);
        all.append(strips[i].begin(), strips[i].end());
    }
    TempDir dir;
    std::vector<std::filesystem::path> sources = {dir / "source.bin"};
    if (std::filesystem::is_directory("/dev/shm"))
        sources.push_back(std::filesystem::path("/dev/shm") / ("ksf2tiff-test-" + std::to_string(getpid())));
    const std::pair<vela::PixelCopy, const char*> copies[] = {{vela::PixelCopy::Kernel, "kernel"},
                                                              {vela::PixelCopy::FromMap, "from the map"},
                                                              {vela::PixelCopy::ThroughBuffer, "through the window"}};
    for (const auto& source : sources)
        for (const auto& [copy, copyName] : copies) {
            SCOPED_TRACE(source.string() + ", " + copyName);
            std::ofstream(source, std::ios::binary).write(all.data(), std::streamsize(all.size()));
            const int sourceFd = ::open(source.c_str(), O_RDONLY);
            ASSERT_GE(sourceFd, 0);
            void* mapped = ::mmap(nullptr, all.size(), PROT_READ, MAP_SHARED, sourceFd, 0);
            ASSERT_NE(mapped, MAP_FAILED);
            const auto* map = static_cast<const uint8_t*>(mapped);

            const auto write = [&](TIFF* tiff, TiffOutputFile* output) {
                uint64_t offset = 0;
                for (size_t i = 0; i < pages.size(); ++i) {
                    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, pages[i].width);
                    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, pages[i].height);
                    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
                    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
                    TIFFSetField(tiff, TIFFTAG_PAGENUMBER, uint16_t(i), uint16_t(pages.size()));
                    const tmsize_t size = tmsize_t(strips[i].size());
                    ASSERT_EQ(TIFFWriteRawStrip(tiff, 0, const_cast<uint8_t*>(map + offset), size), size);
                    ASSERT_EQ(TIFFWriteDirectory(tiff), 1);
                    if (output) {
                        ASSERT_TRUE(output->Reserve());
                    }
                    offset += uint64_t(size);
                }
            };
            TIFF* tiff = TIFFOpen((dir / "reference.tiff").string().c_str(), "w8");
            ASSERT_NE(tiff, nullptr);
            write(tiff, nullptr);
            TIFFClose(tiff);

            TiffOutputFile output;
            tiff = output.Open((dir / "copied.tiff").string(), "w8");
            ASSERT_NE(tiff, nullptr);
            output.CopyFrom(sourceFd, map, all.size(), copy);
            write(tiff, &output);
            TIFFClose(tiff);
            EXPECT_TRUE(output.Finish());

            ::munmap(mapped, all.size());
            ::close(sourceFd);
            if (source.parent_path() == "/dev/shm")
                std::filesystem::remove(source);
            EXPECT_TRUE(Bytes(dir / "copied.tiff") == Bytes(dir / "reference.tiff"));
        }
}
#endif

#ifndef _WIN32
// A recording cut short after it was mapped (another program truncated it)
// fails the page whose pixels it no longer holds, whether the kernel copies
// them or they are read through the window: the file is lost, not written
// with a hole where the pixels were. (Written from the map, the lost part
// would fault instead: the converter maps only files it does not expect to
// shrink.)
TEST(TiffOutputFilePosixOnly, AStripCutFromItsMappedSourceFailsItsPage)
{
    const Page page{1024, 2049}; // more than the window: read in two parts
    const size_t size = size_t(page.width) * page.height * 2;
    // Written from the map, the lost part is a failed write (the kernel
    // meets the hole, not this process): no signal.
    for (const vela::PixelCopy copy :
         {vela::PixelCopy::Kernel, vela::PixelCopy::ThroughBuffer, vela::PixelCopy::FromMap}) {
        SCOPED_TRACE(copy == vela::PixelCopy::Kernel          ? "kernel"
                     : copy == vela::PixelCopy::ThroughBuffer ? "through the window"
                                                              : "from the map");
        TempDir dir;
        const std::filesystem::path source = dir / "source.bin";
        std::ofstream(source, std::ios::binary).write(std::string(size, 'p').data(), std::streamsize(size));
        const int sourceFd = ::open(source.c_str(), O_RDONLY);
        ASSERT_GE(sourceFd, 0);
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, sourceFd, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        std::filesystem::resize_file(source, size - TiffOutputFile::kWindowBytes / 2);

        TiffOutputFile output;
        TIFF* tiff = output.Open((dir / "copied.tiff").string(), "w");
        ASSERT_NE(tiff, nullptr);
        output.CopyFrom(sourceFd, static_cast<const uint8_t*>(mapped), size, copy);
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.height);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        EXPECT_NE(TIFFWriteRawStrip(tiff, 0, mapped, tmsize_t(size)), tmsize_t(size));
        EXPECT_TRUE(output.Failed());
        TIFFClose(tiff);
        EXPECT_FALSE(output.Finish());
        ::munmap(mapped, size);
        ::close(sourceFd);
    }
}
#endif
