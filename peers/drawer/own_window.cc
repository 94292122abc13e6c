/*
 * Creates the window on construction and destroys it on destruction, unless creation returned 0.
 */
#include "peers/drawer/own_window.h"

namespace pelio::peers {

OwnWindow::OwnWindow(const plat::desk::WindowSpec& spec) : number_(plat::desk::createWindow(spec)) {}

OwnWindow::~OwnWindow() {
  if (number_ != 0) plat::desk::destroyWindow(number_);
}

}  // namespace pelio::peers
