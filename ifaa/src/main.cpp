#include "PayAuthService.h"

int main() {
    return payauthdMain();
}
