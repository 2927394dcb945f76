// Stands for the TLS layer until it is built (that work deletes this file):
// no handshake succeeds, so every connection stays plain.
#include "net/connection.h"

TlsSession *sslAccept(TcpConnection &)
{
    return nullptr;
}

void sslClose(TlsSession *) {}

int sslPending(TlsSession *)
{
    return 0;
}

TlsSession *TcpConnection::startTls(const char *)
{
    return nullptr;
}

int TcpConnection::sslRead(void *, int)
{
    errorState = CONN_ERR_IO;
    return IO_FAILED;
}

int TcpConnection::sslWrite(const void *, int)
{
    return -1;
}
