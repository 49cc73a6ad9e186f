/*
 * Camera driver library (liborvix64.so): C entry points and the structures of
 * decoded embedded-metadata frames. Shared by the driver and the converter,
 * which binds the entry points at run time (see the *_fn typedefs).
 *
 * Entries return 1 on success and 0 on failure; the failure's code and text
 * are kept per thread for ox_error_code / ox_error_message.
 */
#ifndef ORVIX_DRIVER_H
#define ORVIX_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sensor rectangle, inclusive, with binning. Packed, 12 bytes. */
typedef struct OxRegion {
    uint16_t x1;
    uint16_t x2;
    uint16_t xBin;
    uint16_t y1;
    uint16_t y2;
    uint16_t yBin;
} OxRegion;

#pragma pack(push, 1)
/* Frame header at the start of an embedded-metadata buffer, 48 bytes. */
typedef struct MdFrameHeader {
    uint8_t signature[4]; /* 'O' 'X' 'M' 'D' */
    uint8_t version;      /* 1, 2 or 3 */
    uint32_t frameNr;
    uint16_t roiCount;
    union {
        struct { /* version 1 and 2: counts of the matching resolution */
            uint32_t timeBof;
            uint32_t timeEof;
            uint32_t timeResNs;
            uint32_t expTime;
            uint32_t expTimeResNs;
            uint32_t roiTimeResNs;
        } v1;
        struct { /* version 3: picoseconds */
            uint64_t timeBof;
            uint64_t timeEof;
            uint64_t expTime;
        } v3;
    } time;
    uint8_t bitDepth;
    uint8_t colorMask;
    uint8_t flags; /* bit 0: ROI headers carry time stamps */
    uint16_t extMdSize;
    uint8_t imageFormat;      /* version 2 and above */
    uint8_t imageCompression; /* version 2 and above */
    uint8_t reserved[6];
} MdFrameHeader;

/* Header of one ROI inside the buffer, 32 bytes. */
typedef struct MdFrameRoiHeader {
    uint16_t roiNr;
    uint32_t timeBor;
    uint32_t timeEor;
    OxRegion roi;
    uint8_t flags; /* bit 0: hidden from descriptions; bit 1: header only */
    uint16_t extMdSize;
    uint8_t reserved[7];
} MdFrameRoiHeader;
#pragma pack(pop)

enum {
    OX_MD_FRAME_FLAG_ROI_TS = 0x01,
    OX_MD_ROI_FLAG_HIDDEN = 0x01,
    OX_MD_ROI_FLAG_HEADER_ONLY = 0x02,
    OX_MD_EXT_MAX_TAGS = 255,
};

/* One decoded ROI: every pointer points into the decoded buffer. */
typedef struct MdFrameRoi {
    MdFrameRoiHeader* header;
    void* data;
    uint32_t dataSize;
    void* extMdData;
    uint16_t extMdSize;
} MdFrameRoi;

/* A decoded frame; made by ox_md_create_frame_struct_cont, filled by
 * ox_md_frame_decode. */
typedef struct MdFrame {
    MdFrameHeader* header;
    void* extMdData;
    uint16_t extMdSize;
    OxRegion impliedRoi;
    MdFrameRoi* roiArray;
    uint16_t roiCapacity;
    uint16_t roiCount;
} MdFrame;

/* Extended-metadata tag description from the driver's tag table. */
typedef struct MdExtTagInfo {
    uint32_t tag;
    uint16_t type;
    uint16_t size;
    const char* name;
} MdExtTagInfo;

typedef struct MdExtItem {
    const MdExtTagInfo* tagInfo;
    void* value;
} MdExtItem;

/* Items in order of appearance, and a map from tag number to item. */
typedef struct MdExtCollection {
    MdExtItem list[OX_MD_EXT_MAX_TAGS];
    MdExtItem* map[OX_MD_EXT_MAX_TAGS];
    uint16_t count;
} MdExtCollection;

enum {
    OX_MD_EXT_TAG_PARTICLE_M0 = 1,
    OX_MD_EXT_TAG_PARTICLE_M2 = 2,
    OX_MD_EXT_TYPE_UINT32 = 7,
    OX_ERROR_MESSAGE_LENGTH = 255,
};

/* Entry point signatures. Camera and acquisition entries take a camera
 * handle; without a camera they fail with "No camera available". */
typedef int16_t (*ox_orvix_get_ver_fn)(uint16_t* version);
typedef int16_t (*ox_orvix_init_fn)(void);
typedef int16_t (*ox_orvix_uninit_fn)(void);
typedef int16_t (*ox_cam_close_fn)(int16_t hcam);
typedef int16_t (*ox_cam_get_name_fn)(int16_t index, char* name);
typedef int16_t (*ox_cam_get_total_fn)(int16_t* total);
typedef int16_t (*ox_cam_open_fn)(const char* name, int16_t* hcam);
typedef int16_t (*ox_cam_register_callback_ex3_fn)(int16_t hcam, int32_t event, void* callback, void* context);
typedef int16_t (*ox_cam_deregister_callback_fn)(int16_t hcam, int32_t event);
typedef int16_t (*ox_error_code_fn)(void);
typedef int16_t (*ox_error_message_fn)(int16_t code, char* text);
typedef int16_t (*ox_get_param_fn)(int16_t hcam, uint32_t paramId, int16_t attribute, void* value);
typedef int16_t (*ox_set_param_fn)(int16_t hcam, uint32_t paramId, const void* value);
typedef int16_t (*ox_get_enum_param_fn)(int16_t hcam, uint32_t paramId, uint32_t index, int32_t* value, char* text,
                                        uint32_t length);
typedef int16_t (*ox_enum_str_length_fn)(int16_t hcam, uint32_t paramId, uint32_t index, uint32_t* length);
typedef int16_t (*ox_pp_reset_fn)(int16_t hcam);
typedef int16_t (*ox_create_smart_stream_struct_fn)(void** stream, uint16_t entries);
typedef int16_t (*ox_release_smart_stream_struct_fn)(void** stream);
typedef int16_t (*ox_create_frame_info_struct_fn)(void** info);
typedef int16_t (*ox_release_frame_info_struct_fn)(void* info);
typedef int16_t (*ox_exp_setup_seq_fn)(int16_t hcam, uint16_t exposures, uint16_t regionCount, const OxRegion* regions,
                                       int16_t mode, uint32_t expTime, uint32_t* bytes);
typedef int16_t (*ox_exp_start_seq_fn)(int16_t hcam, void* buffer);
typedef int16_t (*ox_exp_setup_cont_fn)(int16_t hcam, uint16_t regionCount, const OxRegion* regions, int16_t mode,
                                        uint32_t expTime, uint32_t* frameBytes, int16_t bufferMode);
typedef int16_t (*ox_exp_start_cont_fn)(int16_t hcam, void* buffer, uint32_t size);
typedef int16_t (*ox_exp_check_status_fn)(int16_t hcam, int16_t* status, uint32_t* bytesArrived);
typedef int16_t (*ox_exp_check_cont_status_fn)(int16_t hcam, int16_t* status, uint32_t* bytesArrived,
                                               uint32_t* bufferCount);
typedef int16_t (*ox_exp_check_cont_status_ex_fn)(int16_t hcam, int16_t* status, uint32_t* bytesArrived,
                                                  uint32_t* bufferCount, void* frameInfo);
typedef int16_t (*ox_exp_get_latest_frame_fn)(int16_t hcam, void** frame);
typedef int16_t (*ox_exp_get_latest_frame_ex_fn)(int16_t hcam, void** frame, void* frameInfo);
typedef int16_t (*ox_exp_stop_cont_fn)(int16_t hcam, int16_t cameraState);
typedef int16_t (*ox_exp_abort_fn)(int16_t hcam, int16_t cameraState);
typedef int16_t (*ox_exp_finish_seq_fn)(int16_t hcam, void* buffer, int16_t bufferHandle);
typedef int16_t (*ox_md_frame_decode_fn)(MdFrame* frame, void* data, uint32_t size);
/* Composes the decoded ROIs, 16-bit uncompressed pixels, into a frame-sized
 * buffer of width x height samples whose top-left corner is sensor position
 * (offsetX, offsetY) in binned pixels. */
typedef int16_t (*ox_md_frame_recompose_fn)(void* destination, uint16_t offsetX, uint16_t offsetY, uint16_t width,
                                            uint16_t height, MdFrame* frame);
typedef int16_t (*ox_md_create_frame_struct_cont_fn)(MdFrame** frame, uint16_t roiCapacity);
/* Creates a descriptor sized for the ROI count found in the given buffer. */
typedef int16_t (*ox_md_create_frame_struct_fn)(MdFrame** frame, void* data, uint32_t size);
typedef int16_t (*ox_md_release_frame_struct_fn)(MdFrame* frame);
typedef int16_t (*ox_md_read_extended_fn)(MdExtCollection* collection, void* extMd, uint32_t size);
typedef int16_t (*ox_exp_trigger_fn)(int16_t hcam, uint32_t* flags, uint32_t value);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(OxRegion) == 12, "OxRegion is a 12-byte record");
static_assert(sizeof(MdFrameHeader) == 48, "frame header is 48 bytes");
static_assert(offsetof(MdFrameHeader, version) == 4 && offsetof(MdFrameHeader, frameNr) == 5 &&
                  offsetof(MdFrameHeader, roiCount) == 9 && offsetof(MdFrameHeader, time) == 11 &&
                  offsetof(MdFrameHeader, bitDepth) == 35 && offsetof(MdFrameHeader, colorMask) == 36 &&
                  offsetof(MdFrameHeader, flags) == 37 && offsetof(MdFrameHeader, extMdSize) == 38 &&
                  offsetof(MdFrameHeader, imageFormat) == 40 && offsetof(MdFrameHeader, imageCompression) == 41,
              "frame header field offsets");
static_assert(sizeof(MdFrameRoiHeader) == 32, "ROI header is 32 bytes");
static_assert(offsetof(MdFrameRoiHeader, timeBor) == 2 && offsetof(MdFrameRoiHeader, timeEor) == 6 &&
                  offsetof(MdFrameRoiHeader, roi) == 10 && offsetof(MdFrameRoiHeader, flags) == 22 &&
                  offsetof(MdFrameRoiHeader, extMdSize) == 23,
              "ROI header field offsets");
static_assert(sizeof(void*) != 8 ||
                  (offsetof(MdFrame, extMdData) == 8 && offsetof(MdFrame, extMdSize) == 16 &&
                   offsetof(MdFrame, impliedRoi) == 18 && offsetof(MdFrame, roiArray) == 32 &&
                   offsetof(MdFrame, roiCapacity) == 40 && offsetof(MdFrame, roiCount) == 42),
              "MdFrame offsets");
static_assert(sizeof(void*) != 8 ||
                  (sizeof(MdFrameRoi) == 40 && offsetof(MdFrameRoi, data) == 8 &&
                   offsetof(MdFrameRoi, dataSize) == 16 && offsetof(MdFrameRoi, extMdData) == 24 &&
                   offsetof(MdFrameRoi, extMdSize) == 32),
              "MdFrameRoi offsets");
static_assert(sizeof(void*) != 8 || (sizeof(MdExtCollection) == 6128 && offsetof(MdExtCollection, map) == 4080 &&
                                     offsetof(MdExtCollection, count) == 6120),
              "MdExtCollection offsets");
static_assert(sizeof(void*) != 8 || (sizeof(MdExtTagInfo) == 16 && offsetof(MdExtTagInfo, type) == 4 &&
                                     offsetof(MdExtTagInfo, size) == 6 && offsetof(MdExtTagInfo, name) == 8),
              "MdExtTagInfo offsets");
#endif

#endif /* ORVIX_DRIVER_H */
