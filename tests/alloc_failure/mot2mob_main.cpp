// The mot2mob program's driver, compiled into the test under another name so
// that the test runs the real command line, messages and exit statuses.
#define main Mot2MobMain
#include "../../converter/src/main.cpp"
