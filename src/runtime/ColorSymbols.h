/*
 * Builds a struct of typed function pointers from a single list of names, so the members and the
 * loader's completeness check cannot drift apart. The list macro applies whatever macro it is
 * given to each name; it stays defined after this header because the loader expands it again. The
 * loader fills the slots, and callers reach the library through them.
 */
#pragma once

#include "orvix_color.h"

namespace vela {

// The colour helper's entry points in table order; all are required.
#define VELA_COLOR_SYMBOLS(X)                                                                                          \
    X(oz_color_get_lib_version)                                                                                        \
    X(oz_color_get_last_error_message)                                                                                 \
    X(oz_color_get_error_message)                                                                                      \
    X(oz_color_context_create)                                                                                         \
    X(oz_color_context_release)                                                                                        \
    X(oz_color_context_apply_changes)                                                                                  \
    X(oz_color_debayer)                                                                                                \
    X(oz_color_white_balance)                                                                                          \
    X(oz_color_debayer_and_white_balance)                                                                              \
    X(oz_color_auto_exposure)                                                                                          \
    X(oz_color_auto_exposure_abort)                                                                                    \
    X(oz_color_auto_white_balance)                                                                                     \
    X(oz_color_auto_exposure_and_white_balance)                                                                        \
    X(oz_color_convert_format)                                                                                         \
    X(oz_color_buffer_alloc)                                                                                           \
    X(oz_color_buffer_free)

// Each slot starts out null, which is how the loader's final check recognises an entry that was
// not found.
struct ColorSymbols {
// For oz_color_debayer this yields "oz_color_debayer_fn oz_color_debayer = nullptr;", so the
// library's header must supply a function pointer type with the _fn suffix for each listed name.
#define VELA_DECLARE_ENTRY(name) name##_fn name = nullptr;
    VELA_COLOR_SYMBOLS(VELA_DECLARE_ENTRY)
#undef VELA_DECLARE_ENTRY
};

// Adding or removing a name changes the size and stops the build here until the count is updated,
// a reminder to adjust the loader's own resolve list too.
static_assert(sizeof(ColorSymbols) == 16 * sizeof(void*), "16 colour helper entry points");

} // namespace vela
