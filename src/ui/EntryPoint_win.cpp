#include <windows.h>

#include "ui/EntryPoint.h"

// The program is built for the GUI subsystem (no console window), whose
// entry point is WinMain: MSVC's startup code calls it for
// /SUBSYSTEM:WINDOWS, and MinGW's default main forwards to it.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return raziviz::ui::RunWindowProgram(); }
