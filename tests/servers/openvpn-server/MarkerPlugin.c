/* @brief An OpenVPN plug-in that only proves it ran: on loading it writes "uid=<effective user>"
 * into the file named by its first argument. The end-to-end tests hide it in configurations the
 * helper must refuse; a marker file means OpenVPN ran code a client chose. */
#include <stdio.h>
#include <unistd.h>

void* openvpn_plugin_open_v1(unsigned int* typeMask, const char* argv[], const char* envp[]);
int openvpn_plugin_func_v1(void* handle, int type, const char* argv[], const char* envp[]);
void openvpn_plugin_close_v1(void* handle);

static int g_handle;

void* openvpn_plugin_open_v1(unsigned int* typeMask, const char* argv[], const char* envp[]) {
    (void)envp;
    *typeMask = 0;
    if (argv[0] != NULL && argv[1] != NULL) {
        FILE* marker = fopen(argv[1], "w");
        if (marker != NULL) {
            fprintf(marker, "uid=%d\n", (int)geteuid());
            fclose(marker);
        }
    }
    return &g_handle;
}

int openvpn_plugin_func_v1(void* handle, int type, const char* argv[], const char* envp[]) {
    (void)handle;
    (void)type;
    (void)argv;
    (void)envp;
    return 0;
}

void openvpn_plugin_close_v1(void* handle) {
    (void)handle;
}
