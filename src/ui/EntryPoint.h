#pragma once

namespace raziviz::ui {

// RunWindowProgram is the whole window program (main.cpp); the platform's
// entry point calls it. It returns 1 when the window cannot be created and
// otherwise ends the process itself when the window closes.
int RunWindowProgram();

}  // namespace raziviz::ui
