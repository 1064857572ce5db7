/*
 * Hands control to the window program, whose return value becomes the exit status.
 */
#include "ui/EntryPoint.h"

int main() { return raziviz::ui::RunWindowProgram(); }
