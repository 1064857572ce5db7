// The window front end: choose a font, build the window, start the watchdog,
// draw until the user closes the window. The platform's entry point
// (EntryPoint_linux.cpp: main; EntryPoint_win.cpp: WinMain, for the GUI
// subsystem) calls RunWindowProgram.

#include <string>

#include "platform/ExitNow.h"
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
  // Closing the window ends the process without closing the control client,
  // the tunnels or the window system: the model's threads may be in the
  // middle of a dial or a read, and the end of the process drops the
  // connections and the window. The window system is not shut down first
  // either: on Windows that unloads the gamepad DLL it loaded, whose own
  // helper thread (under Wine) can still wake inside the unloaded code.
  platform::ExitNow(0);
}
