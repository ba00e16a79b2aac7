// The TGA texture reader core, shared by both plug-ins; each library wraps it in
// its own ReadTga form (tga_mot.cpp, tga_msk.cpp). To be completed by its owner.
#pragma once
