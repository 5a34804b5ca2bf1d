/** The bench actions the panel offers, in display order; `site` marks those that need a site. */
export const erpActions = [
  { id: 'console', label: 'Console', site: true, hint: 'Python shell for the site' },
  { id: 'mariadb', label: 'MariaDB', site: true, hint: 'SQL shell for the site' },
  { id: 'migrate', label: 'Migrate', site: true },
  { id: 'clear-cache', label: 'Clear cache', site: true },
  { id: 'clear-website-cache', label: 'Clear website cache', site: true },
  { id: 'backup', label: 'Backup', site: true },
  { id: 'backup-with-files', label: 'Backup with files', site: true },
  { id: 'show-config', label: 'Show config', site: true },
  { id: 'schedule', label: 'Enable scheduler', site: true },
  { id: 'build', label: 'Build assets', site: false },
  { id: 'doctor', label: 'Doctor', site: false },
  { id: 'restart', label: 'Restart', site: false },
  { id: 'update', label: 'Update', site: false },
  { id: 'version', label: 'Version', site: false },
  { id: 'watch', label: 'Watch', site: false },
] as { id: string; label: string; site: boolean; hint?: string }[];

/** POSIX single-quote quoting, as the back end's bench lines use it. */
export const shellQuote = (text: string) => `'${text.replaceAll("'", "'\\''")}'`;

/** Changes into the bench and, only when that worked, follows one of its log files. */
export const tailLine = (bench: string, log: string) => `cd ${shellQuote(bench)} && tail -f ${shellQuote(log)}`;

/**
 * Names from the server that carry a C0 or C1 control character or DEL are never offered: the page
 * types them into a live shell, whose line editor acts on such a character before quotes count.
 */
export const typeable = (name: string) => !/[\x00-\x1f\x7f-\x9f]/.test(name);
