// The object text file (.mot) as a file: its extension and the limits its
// writer and readers share. The line forms are in object_text.h.
#pragma once

#include "format_facts/object_text.h"

namespace format_facts {

// Without the dot, in the case the converter adds it (the exporter's dialog
// lists it as "MOT"; extensions match in any case).
inline constexpr char kMotExtension[] = "mot";

// Material IDs a node's faces are grouped by (0 to 31, taken modulo 32): at
// most this many sub-objects per node, in .mot and .MSK alike.
inline constexpr int kMaterialIds = 32;

// A data line holds at most this many characters; longer lines are read in
// pieces of this size.
inline constexpr int kMotLineMax = MOT_LINE_MAX;
// Node and material names keep at most this many characters.
inline constexpr int kMotNameMax = MOT_NAME_MAX;

}  // namespace format_facts
