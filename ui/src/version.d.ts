/** The page's version, from ui/package.json, put in by the build. */
declare const __VRLQ_VERSION__: string;
/** Whether this build shows the sidebar openers of the triggers, playbooks and bench panels. */
declare const __VRLQ_WORKFLOW__: boolean;
