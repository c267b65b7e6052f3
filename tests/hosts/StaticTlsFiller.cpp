// A library that takes QVL_TLS_BYTES of the process's static TLS when it is loaded, as
// a plug-in built with the initial-exec model does: loaded again and again (under new
// names), it uses up what the C library keeps for such libraries.
extern "C" __attribute__((visibility("default"))) char* qvlTlsFill() noexcept
{
    static thread_local __attribute__((tls_model("initial-exec"))) char fill[QVL_TLS_BYTES];
    return fill;
}
