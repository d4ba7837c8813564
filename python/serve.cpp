// The one translation unit of the HTTP front (src/serve/Server): Boost.Beast, Asio and JSON are
// compiled here, with Boost's headers of their own (the boost-headers package), apart from the
// rest of the modules. The bridge (bridge/Serve) sees only serve/Front.
#include "serve/Server"
