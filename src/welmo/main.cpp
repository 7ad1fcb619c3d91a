#include "welmo/WelmoApp.h"

int main() {
    welmo::WelmoApp app;
    return app.run();
}
