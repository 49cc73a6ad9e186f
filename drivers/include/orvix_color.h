/*
 * Colour helper library (liborvix_helper_color_v2.so): C entry points and the
 * public part of its context. Shared by the library and the converter, which
 * binds the entry points at run time (see the *_fn typedefs).
 *
 * Entries return 0 on success; the last error text is kept per thread for
 * oz_color_get_last_error_message.
 *
 * What the image entries do:
 * - oz_color_debayer_and_white_balance demosaics the ROI's mosaic (binned
 *   width x height samples, row by row) into interleaved R G B (width x height
 *   x 3 samples of the same size). The white-balance scales multiply the
 *   mosaic's samples first, each product rounded to nearest (halves to even)
 *   and clipped to 0 ... 2^bitDepth - 1 (as raw developers do, so an
 *   overexposed channel cannot spill through the filters); every output
 *   sample is rounded and clipped the same way. Interpolation is gradient-corrected linear
 *   (Malvar, He and Cutler, 2004). Borders mirror without repeating the edge
 *   sample, which keeps each site's colour. The colour mask names the pattern
 *   at sensor pixel (0, 0); the ROI's binned position (x1 / xBin,
 *   y1 / yBin) gives its phase. Nothing outside the source and the
 *   destination is touched, whatever the ROI's size; a ROI one pixel wide or
 *   high takes each missing colour from its neighbours, or green (or its own
 *   value) when no neighbour has it: with nothing else to go by, the pixel is
 *   taken to be grey.
 * - oz_color_debayer: the same with all scales 1.
 * - oz_color_white_balance: the scales applied in place to the ROI's
 *   interleaved RGB, rounded and clipped as above.
 * All three use the settings of the last successful
 * oz_color_context_apply_changes, and fail when the ROI is malformed or its
 * binned size exceeds the context's width or height.
 *
 * Not supported (each answers OZ_COLOR_ERROR_NOT_SUPPORTED with a text that
 * names the entry; the converter never calls them): oz_color_auto_exposure,
 * oz_color_auto_exposure_abort, oz_color_auto_white_balance,
 * oz_color_auto_exposure_and_white_balance and oz_color_convert_format.
 */
#ifndef ORVIX_COLOR_H
#define ORVIX_COLOR_H

#include <stddef.h>
#include <stdint.h>

#include "orvix_driver.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fields a caller sets before oz_color_context_apply_changes. The library's
 * context starts with this block; the rest of it is private. */
typedef struct OzColorContextFields {
    uint32_t magic;
    int32_t colorMask;  /* 2 Rggb, 3 Grbg, 4 Gbrg, 5 Bggr */
    uint16_t bitDepth;  /* 1 to 16 */
    uint16_t reserved0;
    int32_t formatCode; /* 0: 16-bit samples in, 16-bit RGB out; 2: 8-bit */
    float wbScaleRed;
    float wbScaleGreen;
    float wbScaleBlue;
    uint8_t reserved1[18];
    uint16_t width;  /* binned pixels */
    uint16_t height; /* binned pixels */
} OzColorContextFields;

typedef struct OzColorContext OzColorContext;

enum {
    OZ_COLOR_FORMAT_16 = 0,
    OZ_COLOR_FORMAT_8 = 2,
    OZ_COLOR_ERROR_TEXT_SIZE = 4096,
};

/* Results other than 0. */
enum {
    OZ_COLOR_ERROR_INVALID_ARGUMENT = 1,
    OZ_COLOR_ERROR_OUT_OF_MEMORY = 2,
    OZ_COLOR_ERROR_INVALID_CONTEXT = 3,
    OZ_COLOR_ERROR_NOT_SUPPORTED = 4,
};

/* Forms of the demosaicing loops, for oz_color_select_kernel. */
enum {
    OZ_COLOR_KERNEL_AUTOMATIC = 0, /* the widest this processor runs (the default) */
    OZ_COLOR_KERNEL_BASELINE = 1,  /* any processor of the architecture */
    OZ_COLOR_KERNEL_AVX2 = 2,
    OZ_COLOR_KERNEL_AVX512 = 3,
};

typedef int32_t (*oz_color_get_lib_version_fn)(uint16_t* major, uint16_t* minor, uint16_t* build);
typedef int32_t (*oz_color_get_last_error_message_fn)(char* text, uint32_t* size);
typedef int32_t (*oz_color_get_error_message_fn)(int32_t code, char* text, uint32_t* size);
typedef int32_t (*oz_color_context_create_fn)(OzColorContext** context);
typedef int32_t (*oz_color_context_release_fn)(OzColorContext** context);
typedef int32_t (*oz_color_context_apply_changes_fn)(OzColorContext* context);
typedef int32_t (*oz_color_debayer_fn)(const OzColorContext* context, const void* source, const OxRegion* roi,
                                       void* destination);
/* White balance of interleaved RGB in place. */
typedef int32_t (*oz_color_white_balance_fn)(const OzColorContext* context, void* rgb, const OxRegion* roi);
typedef int32_t (*oz_color_debayer_and_white_balance_fn)(const OzColorContext* context, const void* source,
                                                         const OxRegion* roi, void* destination);
typedef int32_t (*oz_color_auto_exposure_fn)(OzColorContext* context, const void* source, const OxRegion* roi,
                                             float* exposureScale);
typedef int32_t (*oz_color_auto_exposure_abort_fn)(OzColorContext* context);
typedef int32_t (*oz_color_auto_white_balance_fn)(OzColorContext* context, const void* source, const OxRegion* roi);
typedef int32_t (*oz_color_auto_exposure_and_white_balance_fn)(OzColorContext* context, const void* source,
                                                               const OxRegion* roi, float* exposureScale);
typedef int32_t (*oz_color_convert_format_fn)(const OzColorContext* context, const void* source, const OxRegion* roi,
                                              void* destination, int32_t destinationFormat);
typedef int32_t (*oz_color_buffer_alloc_fn)(void** buffer, uint32_t size);
typedef int32_t (*oz_color_buffer_free_fn)(void** buffer);

/* Not one of the converter's entries: lets tests and benchmarks run one form
 * of the demosaicing loops, for the whole process, from the next call on.
 * Fails with OZ_COLOR_ERROR_NOT_SUPPORTED when this processor lacks it; sets
 * *selected (when not null) to the form now in use. */
typedef int32_t (*oz_color_select_kernel_fn)(int32_t kernel, int32_t* selected);

#ifdef __cplusplus
} /* extern "C" */

static_assert(offsetof(OzColorContextFields, colorMask) == 4 && offsetof(OzColorContextFields, bitDepth) == 8 &&
                  offsetof(OzColorContextFields, formatCode) == 12 &&
                  offsetof(OzColorContextFields, wbScaleRed) == 16 &&
                  offsetof(OzColorContextFields, wbScaleGreen) == 20 &&
                  offsetof(OzColorContextFields, wbScaleBlue) == 24 && offsetof(OzColorContextFields, width) == 46 &&
                  offsetof(OzColorContextFields, height) == 48,
              "colour context field offsets");
#endif

#endif /* ORVIX_COLOR_H */
