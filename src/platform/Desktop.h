#pragma once

namespace vantrel {

// Whether a graphical session can be reached. Without one (SSH, a server) the
// program runs headless instead of aborting in the windowing plugin.
bool graphicalSessionAvailable();

// Whether the desktop's status area (a StatusNotifierItem host or an XEmbed tray) is
// up. Asked without Qt, which fixes its own answer at the first question.
bool statusAreaAvailable();

} // namespace vantrel
