/* The priorities of libloc's log, which goes to its own callback, never to a
   system log. */
#ifndef VIRELLE_LIBLOC_SYSLOG_H
#define VIRELLE_LIBLOC_SYSLOG_H
#define LOG_ERR 3
#define LOG_INFO 6
#define LOG_DEBUG 7
#endif
