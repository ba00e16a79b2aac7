// What tells exp_mot from the other plug-in library: the values the frame
// answers the host with.
#include "frame/plugin.h"

const frame::LibraryValues frame::kThisLibrary = {
    0x000AB321u,
    L"MOT",
    L"MOT Export Error",
    L"Copyright (C) Morvath. Object text exporter.",
};
