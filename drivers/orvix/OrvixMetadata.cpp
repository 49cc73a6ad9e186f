// Embedded-metadata entries of the camera driver stand-in.
#include "DriverErrors.h"
#include "orvix_driver.h"

using namespace orvix;

#ifndef ORVIX_WITHOUT_METADATA

namespace {
int16_t NotYet(const char* entry)
{
    return Fail(kNotSupported, std::string(entry) + ": embedded metadata decoding is not available in this driver build");
}
} // namespace

OX_EXPORT int16_t ox_md_create_frame_struct_cont(MdFrame**, uint16_t) { return NotYet("ox_md_create_frame_struct_cont"); }
OX_EXPORT int16_t ox_md_create_frame_struct(MdFrame**, void*, uint32_t) { return NotYet("ox_md_create_frame_struct"); }
OX_EXPORT int16_t ox_md_release_frame_struct(MdFrame*) { return NotYet("ox_md_release_frame_struct"); }
OX_EXPORT int16_t ox_md_frame_decode(MdFrame*, void*, uint32_t) { return NotYet("ox_md_frame_decode"); }
OX_EXPORT int16_t ox_md_read_extended(MdExtCollection*, void*, uint32_t) { return NotYet("ox_md_read_extended"); }
OX_EXPORT int16_t ox_md_frame_recompose(void*, uint16_t, uint16_t, uint16_t, uint16_t, MdFrame*)
{
    return NotYet("ox_md_frame_recompose");
}

#endif
