package com.quen.vantrel;

import java.time.Instant;
import java.time.LocalDateTime;
import java.time.ZoneId;
import java.time.ZonedDateTime;
import java.time.format.DateTimeFormatter;
import java.util.Locale;
import java.util.TimeZone;

/**
 * The process-wide entry of the product's Java code into the native side.
 * open makes this object the one that works out wall-clock times for the
 * script Date object (buildTm and buildTime).
 */
public class VantrelImpl {
    /** A broken-down time in the native convention (years since 1900, months from 0). */
    public static class TimeHelper {
        public int hour;
        public int min;
        public int sec;
        public int year;
        public int mon;
        public int day;
        public int dow; // 0 is Sunday
        public int ofs; // minutes east of UTC
        public String wall; // the zone's short name

        public TimeHelper() {}
    }

    private static final DateTimeFormatter SHORT_ZONE =
            DateTimeFormatter.ofPattern("zzz", Locale.ROOT);

    public VantrelImpl() {}

    public native void log(String text);

    public native String makeGUID();

    /** Java objects encoded under that id are read back into the class. */
    public native void registerClass(int objectId, Class<?> cls);

    public native void registerAuthHelper(AuthHelper helper);

    public native Directory authenticate(String domain, String host, String port, String user,
            String password, AuthUpdateListener listener) throws DirectoryException;

    public native Attributes createAttributes();

    public native AnyArray createAnyArray();

    public native int getNetClientMode();

    public native AssetMapper getAssetMapper();

    public native void open();

    public native void shellExecute(String verb, String target);

    // An unknown zone name is read as GMT, as TimeZone does.
    private static ZoneId zoneOf(boolean utc, String zone) {
        if (utc) return ZoneId.of("UTC");
        if (zone == null) return ZoneId.systemDefault();
        return TimeZone.getTimeZone(zone).toZoneId();
    }

    /** The broken-down time of the instant (milliseconds) in the zone, or in UTC. */
    public TimeHelper buildTm(boolean utc, String zone, long millis) {
        ZonedDateTime t = Instant.ofEpochMilli(millis).atZone(zoneOf(utc, zone));
        TimeHelper h = new TimeHelper();
        h.hour = t.getHour();
        h.min = t.getMinute();
        h.sec = t.getSecond();
        h.year = t.getYear() - 1900;
        h.mon = t.getMonthValue() - 1;
        h.day = t.getDayOfMonth();
        h.dow = t.getDayOfWeek().getValue() % 7;
        h.ofs = t.getOffset().getTotalSeconds() / 60;
        h.wall = SHORT_ZONE.format(t);
        return h;
    }

    /**
     * The instant, in seconds, at which the wall-clock time occurs in the zone.
     * Fields out of their range carry over, as mktime does.
     */
    public long buildTime(String zone, TimeHelper h) {
        LocalDateTime local = LocalDateTime.of(1900, 1, 1, 0, 0)
                                      .plusYears(h.year)
                                      .plusMonths(h.mon)
                                      .plusDays(h.day - 1L)
                                      .plusHours(h.hour)
                                      .plusMinutes(h.min)
                                      .plusSeconds(h.sec);
        return local.atZone(zoneOf(false, zone)).toEpochSecond();
    }
}
