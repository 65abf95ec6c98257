// Boost.URL compiled into the Windows build from its header-only form (the
// build machine's compiled Boost.URL is for Linux).
#include <boost/url/src.hpp>
