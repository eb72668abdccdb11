/*
 * Host stand-in of the keymaster utility library. The secure processor's
 * keymaster raises a restart flag after every restart; until it is cleared
 * with spu_ssr_reset_flags the keymaster refuses its operations.
 * Test controls: keymaster_utils_test.h.
 */
#ifndef PLATFORM_KEYMASTER_UTILS_H
#define PLATFORM_KEYMASTER_UTILS_H

typedef enum {
    KM_SECURITY_LEVEL_SOFTWARE = 0,
    KM_SECURITY_LEVEL_TRUSTED_ENVIRONMENT = 1,
    KM_SECURITY_LEVEL_STRONGBOX = 2,
} keymaster_security_level_t;

namespace keymasterutils {

class KeymasterUtils {
public:
    explicit KeymasterUtils(keymaster_security_level_t level);

    // 0 when the restart flag is now false, another value on failure.
    int spu_ssr_reset_flags();

private:
    keymaster_security_level_t mLevel;
};

} // namespace keymasterutils

#endif
