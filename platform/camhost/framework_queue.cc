/*
 * Creates one serial queue on first use and never destroys it.
 */
#include "platform/camhost/framework_queue.h"

#include "platform/runtime/serial_queue.h"

namespace plat::camhost {

rt::Queue frameworkQueue() {
  static const rt::SerialQueue* queue = new rt::SerialQueue("camhost.framework");
  return *queue;
}

}  // namespace plat::camhost
