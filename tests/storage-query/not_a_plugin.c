/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: The libquery-storage authors */
/* A loadable library without plugin_api, for storage-query to refuse. */
int not_a_plugin(void);

int not_a_plugin(void)
{
    return 0;
}
