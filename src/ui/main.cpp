// The window front end: choose a font, build the window, start the watchdog,
// draw until the user closes the window. The platform's entry point
// (EntryPoint_linux.cpp: main; EntryPoint_win.cpp: WinMain, for the GUI
// subsystem) calls RunWindowProgram.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Log.h"
#include "ui/CmdControlClient.h"
#include "ui/ControlSettings.h"
#include "ui/FontChoice.h"
#include "ui/EntryPoint.h"
#include "ui/FrontEnd.h"
#include "ui/MainWindow.h"
#include "ui/ProcessEnd.h"

int raziviz::ui::RunWindowProgram() {
  using namespace raziviz;
  // Before the toolkit loads its theme, so the font is in place for it.
  ui::ChooseFont();
  const std::string logFont = ui::ChooseLogFont().value_or("");

  ui::MainWindow window;
  if (Status created = window.Create(logFont); !created) {
    platform::LogLine(created.error().text);
    return 1;
  }
  ui::FrontEnd model(ui::ControlSettings::FromBuildAndEnvironment(),
                     ui::CmdControlClient::Factory(ui::EndProcessOnStop),
                     ui::FrontEndHooks{[&window] { window.RequestRedraw(); }, {}});
  window.Run(model);
  window.Destroy();
  // Closing the window ends the process without closing the control client or
  // the tunnels: _Exit skips the model's destructor, and the end of the
  // process drops the connections.
  std::fflush(nullptr);
  std::_Exit(0);
}
