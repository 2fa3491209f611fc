#include "MyApp.h"

// The toolkit creates MyApp through the factory that wxIMPLEMENT_APP registers.
wxIMPLEMENT_APP(MyApp);
