// zod's settings for the whole page. The page's content policy forbids eval,
// and zod decides per schema, when the schema is built, whether to compile
// its parser with `new Function`: so this module must run before any schema
// is built. Every module here that builds a schema imports it first, and so
// should the page's entry. Issues read in Chinese, as every failure the page
// shows.
import * as z from "zod";

z.config({ jitless: true });
z.config(z.locales.zhCN());
