/*
 * Lists the driver's entry points in three macros and builds from them one struct of typed
 * function pointers. Each macro applies the macro it is given to its names, so the same lists
 * declare the slots here and drive both resolving and checking in the loader. Which list a name
 * stands in decides what happens when the driver lacks it, so moving a name between lists changes
 * run-time behaviour, not just layout. The lists stay defined after this header because the loader
 * needs them.
 */
#pragma once

#include "orvix_driver.h"

namespace vela {

// The driver's entry points in the order they are resolved. The core group
// must be present; the metadata group decides IsMetadataSupported(); the
// optional group may be missing.
#define VELA_ORVIX_CORE_SYMBOLS(X)                                                                                     \
    X(ox_orvix_get_ver)                                                                                                \
    X(ox_orvix_init)                                                                                                   \
    X(ox_orvix_uninit)                                                                                                 \
    X(ox_cam_close)                                                                                                    \
    X(ox_cam_get_name)                                                                                                 \
    X(ox_cam_get_total)                                                                                                \
    X(ox_cam_open)                                                                                                     \
    X(ox_cam_register_callback_ex3)                                                                                    \
    X(ox_cam_deregister_callback)                                                                                      \
    X(ox_error_code)                                                                                                   \
    X(ox_error_message)                                                                                                \
    X(ox_get_param)                                                                                                    \
    X(ox_set_param)                                                                                                    \
    X(ox_get_enum_param)                                                                                               \
    X(ox_enum_str_length)                                                                                              \
    X(ox_pp_reset)                                                                                                     \
    X(ox_create_smart_stream_struct)                                                                                   \
    X(ox_release_smart_stream_struct)                                                                                  \
    X(ox_create_frame_info_struct)                                                                                     \
    X(ox_release_frame_info_struct)                                                                                    \
    X(ox_exp_setup_seq)                                                                                                \
    X(ox_exp_start_seq)                                                                                                \
    X(ox_exp_setup_cont)                                                                                               \
    X(ox_exp_start_cont)                                                                                               \
    X(ox_exp_check_status)                                                                                             \
    X(ox_exp_check_cont_status)                                                                                        \
    X(ox_exp_check_cont_status_ex)                                                                                     \
    X(ox_exp_get_latest_frame)                                                                                         \
    X(ox_exp_get_latest_frame_ex)                                                                                      \
    X(ox_exp_stop_cont)                                                                                                \
    X(ox_exp_abort)                                                                                                    \
    X(ox_exp_finish_seq)

// The loader treats these six as one feature: a single missing name makes IsMetadataSupported()
// false, yet loading goes on. Callers should ask that flag before using the group rather than test
// one slot, because a partly supported group still has some slots filled.
#define VELA_ORVIX_METADATA_SYMBOLS(X)                                                                                 \
    X(ox_md_frame_decode)                                                                                              \
    X(ox_md_frame_recompose)                                                                                           \
    X(ox_md_create_frame_struct_cont)                                                                                  \
    X(ox_md_create_frame_struct)                                                                                       \
    X(ox_md_release_frame_struct)                                                                                      \
    X(ox_md_read_extended)

// No flag reports on this group, so a caller has to test the slot itself for null before calling
// through it. A second name would go on this same list as another X(...) and would need the count
// below raised.
#define VELA_ORVIX_OPTIONAL_SYMBOLS(X) X(ox_exp_trigger)

// A plain table with no behaviour of its own. The loader owns it and frees it on Unload, so a
// pointer to it or a function pointer copied out of it must not be used after that.
struct OrvixSymbols {
// The ## joins the name to _fn to form the type: ox_cam_open becomes "ox_cam_open_fn ox_cam_open =
// nullptr;". A listed name without such a type in the driver's header fails to compile. The null
// default matters because the loader judges an entry missing by its null slot.
#define VELA_DECLARE_ENTRY(name) name##_fn name = nullptr;
    // Slots lie in list order, core first. The loader resolves in that order too, so a load that
    // is not silent names the first missing core entry: with ox_cam_open and ox_exp_abort both
    // absent, the exception mentions ox_cam_open.
    VELA_ORVIX_CORE_SYMBOLS(VELA_DECLARE_ENTRY)
    VELA_ORVIX_METADATA_SYMBOLS(VELA_DECLARE_ENTRY)
    VELA_ORVIX_OPTIONAL_SYMBOLS(VELA_DECLARE_ENTRY)
#undef VELA_DECLARE_ENTRY
};

// The sum is 32 core, 6 metadata and 1 optional pointers, which makes 312 bytes with 8-byte
// pointers. A name added to or dropped from one of the lists stops the build here until the number
// is changed with it.
static_assert(sizeof(OrvixSymbols) == 39 * sizeof(void*), "39 driver entry points");

} // namespace vela
