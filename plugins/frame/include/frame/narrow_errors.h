// The narrow-text form of the frame's error-message routine, for the libraries
// whose messages are narrow texts; built into a library by adding
// src/narrow_errors.cpp to it (morvath_add_plugin's NARROW_ERRORS).
#pragma once

#include "frame/plugin.h"

// As ShowExportError(const wchar_t*), through the narrow message box, with the
// same caption.
void ShowExportError(const char* text);
