// Placeholder until the MSK export driver lands: nothing is exported.
#include "frame/plugin.h"

int _MorvathExport::DoExport(const MCHAR*, ExpInterface*, Interface*, BOOL, DWORD) { return 0; }
