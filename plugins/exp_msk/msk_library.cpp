// What tells exp_msk from the other plug-in library: the values the frame
// answers the host with.
#include "format_facts/msk.h"
#include "frame/plugin.h"

const frame::LibraryValues frame::kThisLibrary = {
    0x000CC444u,
    format_facts::kMskExtensionWide,
    L"MSK Export Error",
    L"Copyright (C) Morvath. MSK exporter.",
};
