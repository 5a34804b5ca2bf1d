/** The page's version, from ui/package.json, put in by the build. */
declare const __VRLQ_VERSION__: string;
