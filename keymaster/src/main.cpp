#include "keymasterd.h"

int main() {
    return keymasterdMain();
}
