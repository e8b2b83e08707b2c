#pragma once

namespace vantrel {

// Whether a graphical session can be reached. Without one (SSH, a server) the
// program runs headless instead of aborting in the windowing plugin.
bool graphicalSessionAvailable();

} // namespace vantrel
