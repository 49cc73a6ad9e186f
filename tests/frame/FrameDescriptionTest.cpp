/*
 * Pins down the text that DescribeFrame makes from a file header, a frame record and an optional
 * decoded metadata descriptor. The file's fields come first, then the lines under meta, joined by
 * newlines with none at the end. The file version decides which fields appear, and the record size
 * in the header decides which of them have stored bytes. Header and Join build inputs and expected
 * text; the descriptors point to local structures, which must outlive the call.
 */
#include "frame/FrameDescription.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vela;

namespace {

// Fields not set here are zero. The record size is that of the full structure, so a test with a
// shorter record has to lower it.
KsfHeader Header(uint16_t version, uint8_t flags)
{
    KsfHeader h{};
    h.version = version;
    h.flags = flags;
    h.frameHeaderSize = sizeof(KsfFrameHeader);
    h.exposureResolution = 1;
    return h;
}

// The separator depends on the text so far, so an empty first line would get none after it.
std::string Join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

} // namespace

TEST(DescribeFrame, MissingRecordGivesNothing)
{
    // The metadata flag is set and a descriptor is passed, so the empty result is due to the
    // missing record.
    const KsfHeader h = Header(9, 1);
    MdFrame md{};
    EXPECT_EQ(DescribeFrame(h, nullptr, &md), "");
}

TEST(DescribeFrame, VersionZeroHasOnlyTheVersion)
{
    KsfFrameHeader f{};
    // A value other than zero, which must not show up in the text of a version 0 file.
    f.frameNr = 3;
    EXPECT_EQ(DescribeFrame(Header(0, 0), &f, nullptr), "version=0.0");
}

TEST(DescribeFrame, Version9WithoutMetadataListsEveryFileField)
{
    KsfHeader h = Header(9, 0x04);
    h.bitDepth = 12;
    h.region = {0, 99, 1, 0, 49, 1};
    h.exposureResolution = 1000;
    h.colorMask = 2;
    h.imageFormat = 1;
    h.alignment = 512;
    h.imageCompression = 12;

    KsfFrameHeader f{};
    f.frameNr = 17;
    // Printed as stored, although the stamps below are 2 us apart. AssembleFrame differs here: it
    // takes the readout time from the stamps.
    f.readoutTime = 250;
    f.expTime = 20;
    // The high word counts units of 2^32, so 1 * 4294967296 + 5 prints as 4294967301us.
    f.bofTimeLow = 5;
    f.bofTimeHigh = 1;
    f.eofTimeLow = 7;
    f.eofTimeHigh = 1;
    f.roiCount = 1;
    f.colorWbScaleRed = 1.0f;
    f.colorWbScaleGreen = 0.875f;
    // Comes out as 0.333333: floats are printed with six significant digits and without trailing
    // zeros.
    f.colorWbScaleBlue = 1.0f / 3.0f;

    MdFrame md{}; // passed, but the file says the frames carry no metadata
    EXPECT_EQ(DescribeFrame(h, &f, &md),
              Join({"version=0.9", "bitDepth=12", "region=[0,99,1,0,49,1]", "frameNr=17", "readoutTime=250us",
                    "expTime=20ms", "bofTime=4294967301us", "eofTime=4294967303us", "roiCount=1", "colorMask=2",
                    "flags=0x4", "imageFormat=1", "colorWbScaleRed=1", "colorWbScaleGreen=0.875",
                    "colorWbScaleBlue=0.333333", "alignment=512", "imageCompression=12"}));
}

TEST(DescribeFrame, UnitsHalvesAndFloats)
{
    struct Case {
        uint16_t version;
        // Length of the exposure unit in microseconds: 1 prints us, 1000 ms and 1000000 s. The 10
        // matches none of these, so the number is kept and the unit is given as unknown.
        uint32_t exposureResolution;
        float red;
        std::string expected;
    } cases[] = {
        {1, 1000000, 0, "version=0.1\nbitDepth=0\nregion=[0,0,0,0,0,0]\nframeNr=0\nreadoutTime=0us\nexpTime=20s"},
        {2, 10, 0,
         "version=0.2\nbitDepth=0\nregion=[0,0,0,0,0,0]\nframeNr=0\nreadoutTime=0us\nexpTime=20<unknown unit>"
         "\nbofTime=5us\neofTime=7us"},
        // 1.7 is the whole number 263: above every threshold.
        {0x0107, 1, 1e7f,
         "version=1.7\nbitDepth=0\nregion=[0,0,0,0,0,0]\nframeNr=0\nreadoutTime=0us\nexpTime=20us"
         "\nbofTime=4294967301us\neofTime=4294967303us\nroiCount=0\ncolorMask=0\nflags=0x0\nimageFormat=0"
         "\ncolorWbScaleRed=1e+07\ncolorWbScaleGreen=0\ncolorWbScaleBlue=0\nalignment=0\nimageCompression=0"},
    };
    for (const auto& c : cases) {
        KsfHeader h = Header(c.version, 0);
        h.exposureResolution = c.exposureResolution;
        // The record is full size for each version, so the version alone decides which lines
        // appear: version 1 ends after the exposure time, and version 2 adds stamps made from the
        // low words.
        KsfFrameHeader f{};
        f.expTime = 20;
        f.bofTimeLow = 5;
        f.bofTimeHigh = 1; // only read from version 4
        f.eofTimeLow = 7;
        f.eofTimeHigh = 1;
        f.colorWbScaleRed = c.red;
        EXPECT_EQ(DescribeFrame(h, &f, nullptr), c.expected);
    }
}

TEST(DescribeFrame, ShortRecordReadsMissingFieldsAsZero)
{
    KsfHeader h = Header(7, 0);
    h.frameHeaderSize = 46; // ends before the green and blue scales
    // Exactly as long as the header says, so fetching the green scale from byte 46 would read
    // outside the buffer.
    std::vector<uint8_t> record(46, 0);
    const float red = 2.5f;
    // The red scale fills bytes 42 to 45. It is copied because 42 is not a multiple of 4, and a
    // float reference there would be misaligned.
    std::memcpy(&record[42], &red, sizeof red);
    const std::string text = DescribeFrame(h, record.data(), nullptr);
    EXPECT_NE(text.find("\ncolorWbScaleRed=2.5\ncolorWbScaleGreen=0\ncolorWbScaleBlue=0"), std::string::npos)
        << text;
}

// The decoded part needs all three: a driver descriptor, a version that
// defines the flag, and the flag.
TEST(DescribeFrame, MetadataOnlyFromVersion3WithTheFlag)
{
    MdFrameHeader mh{};
    mh.version = 3;
    MdFrame md{};
    // The descriptor only points to mh and has no ROIs, so the header version is enough to
    // recognise the decoded part.
    md.header = &mh;
    struct Case {
        const char* what;
        uint16_t version;
        uint8_t flags;
        bool withMd;
        bool described;
    } cases[] = {
        {"version 3 with the flag", 3, 0x01, true, true},
        {"version 9 with the flag", 9, 0x05, true, true},
        {"version 2 with the flag", 2, 0x01, true, false},
        {"version 3 without the flag", 3, 0x04, true, false},
        {"version 3 with the flag, no descriptor", 3, 0x01, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KsfFrameHeader f{};
        const std::string text = DescribeFrame(Header(c.version, c.flags), &f, c.withMd ? &md : nullptr);
        // The newlines on both sides force a match of the whole line. The search after it shows
        // that the other cases have no meta line at all.
        EXPECT_EQ(text.find("\nmeta.header.version=3\n") != std::string::npos, c.described) << text;
        EXPECT_EQ(text.find("meta.") != std::string::npos, c.described) << text;
    }
}

TEST(DescribeFrame, MetadataWithHiddenRoiAndRoiTimeStamps)
{
    KsfHeader h = Header(3, 0x01);
    h.bitDepth = 16;
    h.region = {0, 63, 1, 0, 31, 1};
    h.frameHeaderSize = 42; // a record without the fields of later versions

    KsfFrameHeader f{};
    f.frameNr = 5;
    f.readoutTime = 100;
    f.expTime = 3000;
    f.bofTimeLow = 1000;
    f.eofTimeLow = 1100;
    f.roiCount = 3;

    MdFrameHeader mh{};
    mh.version = 3;
    mh.frameNr = 5;
    mh.roiCount = 3;
    // A 5 ms frame: 5 * 10^9 ps, more than 32 bits hold.
    mh.time.v3.timeBof = 1000000;
    mh.time.v3.timeEof = 5001000000;
    mh.time.v3.expTime = 250000;
    // This 12 and the 16 of the file header are printed separately; neither replaces the other.
    mh.bitDepth = 12;
    mh.flags = OX_MD_FRAME_FLAG_ROI_TS;
    mh.extMdSize = 5;
    mh.imageCompression = 12;

    MdFrameRoiHeader rh[3]{};
    rh[0].roiNr = 7;
    rh[0].timeBor = 100;
    rh[0].timeEor = 350;
    rh[0].roi = {10, 41, 1, 4, 19, 1};
    rh[0].extMdSize = 5;
    rh[1].roiNr = 8;
    // A hidden ROI is left out but keeps its index: the text goes from meta.roi[0] to meta.roi[2],
    // and meta.roiCount remains 3.
    rh[1].flags = OX_MD_ROI_FLAG_HIDDEN;
    rh[2].roiNr = 9;
    rh[2].timeBor = 400;
    // 300 - 400 becomes 2^32 - 100 = 4294967196.
    rh[2].timeEor = 300; // the 32-bit difference wraps
    rh[2].roi = {42, 73, 1, 20, 35, 1};
    // Flags are printed in hexadecimal, so 10 appears as 0xa.
    rh[2].flags = 10;

    MdFrameRoi rois[3]{};
    for (int i = 0; i < 3; ++i)
        rois[i].header = &rh[i];
    rois[0].dataSize = 768;
    rois[0].extMdSize = 5;

    MdFrame md{};
    md.header = &mh;
    md.extMdSize = 5;
    md.impliedRoi = {10, 73, 1, 4, 35, 1};
    md.roiArray = rois;
    // One more than rois has elements. The walk must stop at roiCount, since going on to the
    // capacity would read past the array.
    md.roiCapacity = 4;
    md.roiCount = 3;

    EXPECT_EQ(DescribeFrame(h, &f, &md),
              Join({"version=0.3",
                    "bitDepth=16",
                    "region=[0,63,1,0,31,1]",
                    "frameNr=5",
                    "readoutTime=100us",
                    "expTime=3000us",
                    "bofTime=1000us",
                    "eofTime=1100us",
                    "roiCount=3",
                    "colorMask=0",
                    "flags=0x1",
                    "meta.header.version=3",
                    "meta.header.frameNr=5",
                    "meta.header.roiCount=3",
                    "meta.header.timeBof=1000000ps",
                    "meta.header.timeEof=5001000000ps",
                    "  (diff=5000000000ps)",
                    "meta.header.expTime=250000ps",
                    "meta.header.bitDepth=12",
                    "meta.header.colorMask=0",
                    "meta.header.flags=0x1",
                    "meta.header.extMdSize=5",
                    "meta.header.imageFormat=0",
                    "meta.header.imageCompression=12",
                    "meta.extMdSize=5",
                    "meta.impliedRoi=[10,73,1,4,35,1]",
                    "meta.roiCapacity=4",
                    "meta.roiCount=3",
                    "meta.roi[0].header.roiNr=7",
                    "meta.roi[0].header.timeBor=100",
                    "meta.roi[0].header.timeEor=350",
                    "  (diff=250ps)",
                    "meta.roi[0].header.roi=[10,41,1,4,19,1]",
                    "meta.roi[0].header.flags=0x0",
                    "meta.roi[0].header.extMdSize=5",
                    "meta.roi[0].dataSize=768",
                    "meta.roi[0].extMdSize=5",
                    "meta.roi[2].header.roiNr=9",
                    "meta.roi[2].header.timeBor=400",
                    "meta.roi[2].header.timeEor=300",
                    "  (diff=4294967196ps)",
                    "meta.roi[2].header.roi=[42,73,1,20,35,1]",
                    "meta.roi[2].header.flags=0xa",
                    "meta.roi[2].header.extMdSize=0",
                    "meta.roi[2].dataSize=0",
                    "meta.roi[2].extMdSize=0"}));
}

TEST(DescribeFrame, Version2DriverHeaderWrapsBeforeScaling)
{
    // File version 4 and driver header version 2 are independent: the first selects the file's
    // lines, the second the layout and units of the metadata times.
    KsfHeader h = Header(4, 0x01);
    h.bitDepth = 8;
    h.region = {0, 7, 1, 0, 7, 1};
    h.exposureResolution = 1000000;
    h.colorMask = 3;

    KsfFrameHeader f{};
    f.frameNr = 8;
    f.readoutTime = 1;
    f.expTime = 2;
    f.bofTimeLow = 16;
    f.bofTimeHigh = 2;
    f.eofTimeLow = 32;
    f.eofTimeHigh = 2;
    f.roiCount = 1;

    MdFrameHeader mh{};
    mh.version = 2;
    mh.frameNr = 8;
    mh.roiCount = 1;
    // Version 2 stores ticks and their resolutions in nanoseconds: stamps 10 and 5 at 1 ns,
    // exposure 7 at 1000 ns, ROI stamps at 20 ns. The difference 5 - 10 wraps in 32 bits to
    // 4294967291 before it is multiplied by 1, and the exposure gives 7 * 1000 = 7000 ns.
    mh.time.v1 = {10, 5, 1, 7, 1000, 20};
    mh.bitDepth = 8;
    mh.colorMask = 3;
    mh.flags = OX_MD_FRAME_FLAG_ROI_TS;
    mh.imageFormat = 3;

    MdFrameRoiHeader rh{};
    rh.timeBor = 3;
    // Scaled by the ROI resolution of the frame header: (5 - 3) * 20 = 40 ns.
    rh.timeEor = 5;
    rh.roi = {0, 7, 1, 0, 7, 1};
    MdFrameRoi roi{};
    roi.header = &rh;
    roi.dataSize = 64;

    MdFrame md{};
    md.header = &mh;
    md.impliedRoi = {0, 7, 1, 0, 7, 1};
    md.roiArray = &roi;
    md.roiCapacity = 1;
    md.roiCount = 1;

    EXPECT_EQ(DescribeFrame(h, &f, &md),
              Join({"version=0.4",
                    "bitDepth=8",
                    "region=[0,7,1,0,7,1]",
                    "frameNr=8",
                    "readoutTime=1us",
                    "expTime=2s",
                    "bofTime=8589934608us",
                    "eofTime=8589934624us",
                    "roiCount=1",
                    "colorMask=3",
                    "flags=0x1",
                    "meta.header.version=2",
                    "meta.header.frameNr=8",
                    "meta.header.roiCount=1",
                    "meta.header.timeBof=10",
                    "meta.header.timeEof=5",
                    "  (diff=4294967291ns)",
                    "meta.header.timeResNs=1",
                    "meta.header.expTime=7",
                    "  (7000ns)",
                    "meta.header.expTimeResNs=1000",
                    "meta.header.roiTimeResNs=20",
                    "meta.header.bitDepth=8",
                    "meta.header.colorMask=3",
                    "meta.header.flags=0x1",
                    "meta.header.extMdSize=0",
                    "meta.header.imageFormat=3",
                    "meta.header.imageCompression=0",
                    "meta.extMdSize=0",
                    "meta.impliedRoi=[0,7,1,0,7,1]",
                    "meta.roiCapacity=1",
                    "meta.roiCount=1",
                    "meta.roi[0].header.roiNr=0",
                    "meta.roi[0].header.timeBor=3",
                    "meta.roi[0].header.timeEor=5",
                    "  (diff=40ns)",
                    "meta.roi[0].header.roi=[0,7,1,0,7,1]",
                    "meta.roi[0].header.flags=0x0",
                    "meta.roi[0].header.extMdSize=0",
                    "meta.roi[0].dataSize=64",
                    "meta.roi[0].extMdSize=0"}));
}
