// payauthd's start-up: registers the IFAA device as "default" and serves it on
// the calling thread. Returns the program's exit status (1: the service ended).
#ifndef IFAA_PAYAUTHSERVICE_H
#define IFAA_PAYAUTHSERVICE_H

int payauthdMain();

#endif
